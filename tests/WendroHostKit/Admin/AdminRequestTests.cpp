#include "WendroHostKit/Admin/AdminRequest.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroHostKit/Admin/AdminResponse.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Kind = AdminRequest::Kind;

TEST(AdminRequest, LinesOfEveryCaseRoundTrip) {
    std::vector<std::pair<AdminRequest, std::string>> cases = {
        {AdminRequest::make(Kind::status), R"({"status":{}})"},
        {AdminRequest::removePhoneRequest("p/1"), R"({"removePhone":{"id":"p/1"}})"},
        {AdminRequest::setConnectorRequest("codex", true), R"({"setConnector":{"enabled":true,"kind":"codex"}})"},
        {AdminRequest::updateSettingsRequest({.developerMode = true}),
         R"({"updateSettings":{"update":{"developerMode":true}}})"},
        {AdminRequest::resumeCommandRequest("t\n1"), R"({"resumeCommand":{"taskId":"t\n1"}})"},
        {AdminRequest::setRelayRequest("https://r.example", false),
         R"({"setRelay":{"unpair":false,"url":"https://r.example"}})"},
    };
    for (std::size_t i = 0; i < AdminRequest::caseNames.size(); ++i) {
        auto kind = static_cast<Kind>(i);
        if (kind != Kind::removePhone && kind != Kind::setConnector && kind != Kind::updateSettings &&
            kind != Kind::resumeCommand && kind != Kind::setRelay)
            cases.emplace_back(AdminRequest::make(kind), "{\"" + std::string(AdminRequest::caseNames[i]) + "\":{}}");
    }
    for (const auto& [request, line] : cases) {
        EXPECT_EQ(ProtocolJSON::encode(request), line);
        EXPECT_EQ(ProtocolJSON::decode<AdminRequest>(line), request) << line;
    }
}

TEST(AdminRequest, ReaderRules) {
    EXPECT_EQ(ProtocolJSON::decode<AdminRequest>(R"({"status":{"x":1},"future":[]})"), AdminRequest::make(Kind::status));
    EXPECT_EQ(ProtocolJSON::decode<AdminRequest>(R"({"setConnector":{"kind":"codex","enabled":false,"x":1}})"),
              AdminRequest::setConnectorRequest("codex", false));
    EXPECT_EQ(ProtocolJSON::decode<AdminRequest>(R"({"updateSettings":{"update":{}}})"),
              AdminRequest::updateSettingsRequest({}));
    for (std::string bad : {"{}", R"({"Status":{}})", R"({"status":{},"pair":{}})"}) {
        try {
            ProtocolJSON::decode<AdminRequest>(bad);
            ADD_FAILURE() << bad;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.text(), "Invalid number of keys found, expected one.") << bad;
        }
    }
    for (std::string bad :
         {"[]", R"({"status":null})", R"({"status":true})", R"({"status":[]})", R"({"removePhone":{}})",
          R"({"removePhone":{"id":null}})", R"({"setConnector":{"kind":"codex","enabled":"yes"}})", R"({"updateSettings":{}})",
          R"({"updateSettings":{"update":{"pollIntervalSeconds":"5"}}})", R"({"setRelay":{"url":"https://r"}})"})
        EXPECT_THROW(ProtocolJSON::decode<AdminRequest>(bad), DecodingError) << bad;
}

TEST(SettingsRecords, DefaultsAndOptionalMembers) {
    EXPECT_EQ(ProtocolJSON::encode(SettingsUpdate{}), "{}");
    EXPECT_EQ(ProtocolJSON::decode<SettingsUpdate>(R"({"pollIntervalSeconds":5})"),
              ProtocolJSON::decode<SettingsUpdate>(R"({"pollIntervalSeconds":5.0})"));
    EXPECT_EQ(ProtocolJSON::decode<SettingsUpdate>(R"({"developerMode":null})"), SettingsUpdate{});
    std::string settings =
        R"({"claudeHooksInstalled":false,"claudeSettingsFile":"/h/.claude/settings.json","codexHome":"~/.codex",)"
        R"("defaultProjectsRoot":"/h/WendroProjects","pollIntervalSeconds":2,"projectsRoot":"/p","relayURL":"https://r"})";
    auto decoded = ProtocolJSON::decode<HostSettings>(settings);
    EXPECT_FALSE(decoded.developerMode);
    EXPECT_FALSE(decoded.text("codexBinary"));
    EXPECT_EQ(ProtocolJSON::decode<HostSettings>(ProtocolJSON::encode(decoded)), decoded);
    EXPECT_EQ(ProtocolJSON::encode(decoded).find("codexBinary"), std::string::npos);
    EXPECT_THROW(ProtocolJSON::decode<HostSettings>(R"({"relayURL":"x"})"), DecodingError);
}

TEST(AdminResponse, ReadingAndDefaults) {
    EXPECT_EQ(ProtocolJSON::decode<AdminResponse>(R"({"ok":true})"), AdminResponse::success());
    EXPECT_THROW(ProtocolJSON::decode<AdminResponse>("{}"), DecodingError);
    EXPECT_THROW(ProtocolJSON::decode<AdminResponse>(R"({"ok":"true"})"), DecodingError);
    std::string old = R"({"ok":true,"extra":1,"status":{"paired":false,"connection":"disconnected","summary":"s",)"
                      R"("connectors":[{"kind":"codex","name":"Codex","available":true,"enabled":true,"summary":"ok"}],)"
                      R"("phones":0,"pairingStage":"idle","ready":null,"lastError":null}})";
    auto response = ProtocolJSON::decode<AdminResponse>(old);
    ASSERT_TRUE(response.status);
    EXPECT_EQ(response.status->version, "");
    EXPECT_TRUE(response.status->ready);
    EXPECT_EQ(response.status->runningTasks, 0);
    EXPECT_FALSE(response.status->relayLocked);
    EXPECT_FALSE(response.status->lastError);
    EXPECT_FALSE(response.status->connectors[0].health);
    EXPECT_EQ(response.status->connectors[0].selector(), "codex");
    EXPECT_THROW(
        ProtocolJSON::decode<AdminResponse>(
            R"({"ok":true,"status":{"connection":"c","summary":"s","connectors":[],"phones":0,"pairingStage":"idle"}})"),
        DecodingError);
    EXPECT_THROW(
        ProtocolJSON::decode<AdminResponse>(
            R"({"ok":true,"status":{"paired":true,"connection":"c","summary":"s","connectors":[{"name":"x","available":true,"enabled":true,"summary":"s"}],"phones":0,"pairingStage":"idle"}})"),
        DecodingError);
    EXPECT_EQ(ProtocolJSON::encode(AdminResponse::failure("坏/了")), R"({"error":"坏/了","ok":false})");
    EXPECT_EQ(ProtocolJSON::encode(AdminResponse::notUnderstood("x")),
              R"({"code":"unknownRequest","error":"看不懂的请求：x","ok":false})");
}

TEST(AdminResponse, NotUnderstoodTest) {
    struct Case {
        AdminResponse response;
        bool expected;
    } cases[] = {
        {{.ok = false, .code = "unknownRequest"}, true},
        {{.ok = false, .error = "看不懂的请求：x", .code = "other"}, false},
        {{.ok = false, .error = "看不懂的请求"}, true},
        {{.ok = true, .code = "unknownRequest"}, false},
        {{.ok = false}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.response.isNotUnderstood(), c.expected);
}

TEST(AdminRecords, HelpersAndRoundTrips) {
    EXPECT_EQ((ConnectorStatus{.kind = "codex", .connectorId = "gemini"}).selector(), "acp:gemini");
    EXPECT_EQ(PhoneTaskInfo::statusLabel("idle"), "已闲置");
    EXPECT_EQ(PhoneTaskInfo::statusLabel("weird"), "weird");
    EXPECT_FALSE(PhoneTaskInfo::isTurnOver("waitingInput"));
    EXPECT_TRUE(PhoneTaskInfo::isTurnOver("completed"));
    AdminResponse full{
        .ok = true,
        .status = HostStatus{.version = "1",
                             .connectors = {ConnectorStatus{.kind = "acp", .connectorId = "g", .health = "ok", .taskCount = 3}},
                             .pairingStage = "claimed",
                             .agentId = "a",
                             .relayURL = "https://r/x"},
        .pairing = PairingInfo{"newPair", "c", "2026-01-01T00:00:00Z", "https://l"},
        .phones = std::vector<PhoneInfo>{{.id = "p", .name = "n", .addedAt = "t", .watches = 1}},
        .phoneTasks = std::vector<PhoneTaskInfo>{{.id = "t", .connector = "codex", .status = "idle", .canContinue = true}},
        .phoneTaskCounts = std::map<std::string, std::int64_t>{{"codex", 35}, {"acp:g", 1}},
        .resume = ResumeInfo{.executable = "/bin/codex", .arguments = {"resume", "x"}, .workingDirectory = "/w"}};
    std::string line = ProtocolJSON::encode(full);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"("relayURL":"https://r/x")"), std::string::npos);
    EXPECT_EQ(ProtocolJSON::decode<AdminResponse>(line), full);
}

}  // namespace
}  // namespace wendro
