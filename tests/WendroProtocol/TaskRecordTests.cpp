#include "WendroProtocol/TaskRecord.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolTesting.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using testing::expectDecodeFailures;
using testing::reencode;
using Kind = DecodingError::Kind;

const std::string requiredKeys =
    R"("id":"t1","agentId":"a1","title":"Fix","projectPath":"/src/app","projectName":"app","status":"running",)"
    R"("origin":"watch","controllable":true,"startedAt":"2025-03-07T09:05:02Z","updatedAt":"2025-03-07T09:05:03Z")";

std::string task(const std::string& source, const std::string& extra = "") {
    return R"({"source":")" + source + R"(",)" + requiredKeys + extra + "}";
}

TEST(TaskRecord, RequiredKeysOnlyRoundTrip) {
    TaskRecord record = ProtocolJSON::decode<TaskRecord>(task("codex"));
    EXPECT_EQ(record.source, TaskSource::codex);
    EXPECT_EQ(record.lastMessage, std::nullopt);
    EXPECT_EQ(record.diagnosis, std::nullopt);
    EXPECT_EQ(ProtocolJSON::encode(record),
              R"({"agentId":"a1","controllable":true,"id":"t1","origin":"watch","projectName":"app",)"
              R"("projectPath":"/src/app","source":"codex","startedAt":"2025-03-07T09:05:02Z","status":"running",)"
              R"("title":"Fix","updatedAt":"2025-03-07T09:05:03Z"})");
}

TEST(TaskRecord, FullRecordRoundTrips) {
    const std::string full = task(
        "acp", R"(,"connectorId":"my-agent","lastMessage":"完成了","model":"org/model-1.5:beta_2","effort":"high",)"
               R"("autoApprove":false,"outsideProject":false,"worktreePath":"/wt/t1","artifacts":[],)"
               R"("pendingRequest":{"id":"r1","kind":"input","summary":"Pick","questions":[{"id":"q1","question":"Which?",)"
               R"("multiSelect":false,"options":[{"label":"A","description":"first"}]}]},)"
               R"("systemPermission":{"id":"p1","detectedAt":"x","dialogText":"Allow?","screenshot":)"
               R"({"id":"s","kind":"image","title":"shot","createdAt":"x","size":12}},)"
               R"("diagnosis":{"kind":"usageLimit","resetsAt":"tomorrow"})");
    TaskRecord record = ProtocolJSON::decode<TaskRecord>(full);
    EXPECT_EQ(record.connectorRef(), ConnectorRef::acp("my-agent"));
    EXPECT_EQ(record.artifacts, std::vector<Artifact>{});
    EXPECT_EQ(record.outsideProject, false);
    EXPECT_FALSE(record.pendingRequest->questions->at(0).isMultiSelect());
    EXPECT_EQ(ProtocolJSON::decode<TaskRecord>(ProtocolJSON::encode(record)), record);
    const std::string text = ProtocolJSON::encode(record);
    for (std::string_view piece : {R"("artifacts":[])", R"("autoApprove":false)", R"("outsideProject":false)",
                                   R"("multiSelect":false)", R"("lastMessage":"完成了")"}) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    TaskRecord absent = record;
    absent.autoApprove.reset();
    EXPECT_NE(absent, record);
}

TEST(TaskRecord, NullOptionalsAreAbsent) {
    TaskRecord record = ProtocolJSON::decode<TaskRecord>(
        task("claude", R"(,"artifacts":null,"connectorId":null,"model":null,"effort":null,"diagnosis":null)"));
    EXPECT_EQ(record.artifacts, std::nullopt);
    EXPECT_EQ(record.connectorId, std::nullopt);
}

TEST(TaskRecord, Checks) {
    const std::string acpText = "source acp needs a valid connectorId";
    const std::string onlyACP = "connectorId is only allowed for source acp";
    auto connectorId = [](const std::string& id) { return R"(,"connectorId":")" + id + "\""; };
    for (const std::string& ok : {std::string("my-agent"), std::string("-x"), std::string(32, 'a')}) {
        EXPECT_NO_THROW(ProtocolJSON::decode<TaskRecord>(task("acp", connectorId(ok)))) << ok;
    }
    EXPECT_NO_THROW(ProtocolJSON::decode<TaskRecord>(task("codex", R"(,"model":")" + std::string(64, 'm') + "\"")));
    EXPECT_NO_THROW(ProtocolJSON::decode<TaskRecord>(task("codex", R"(,"status":"waitingApproval")")));
    expectDecodeFailures<TaskRecord>({
        {task("acp"), Kind::dataError, jsonPath("connectorId"), acpText},
        {task("acp", R"(,"connectorId":null)"), Kind::dataError, jsonPath("connectorId"), acpText},
        {task("acp", connectorId("")), Kind::dataError, jsonPath("connectorId"), acpText},
        {task("acp", connectorId("My-Agent")), Kind::dataError, jsonPath("connectorId"), acpText},
        {task("acp", connectorId("my_agent")), Kind::dataError, jsonPath("connectorId"), acpText},
        {task("acp", connectorId(std::string(33, 'a'))), Kind::dataError, jsonPath("connectorId"), acpText},
        {task("claude", connectorId("x")), Kind::dataError, jsonPath("connectorId"), onlyACP},
        {task("claude", connectorId("")), Kind::dataError, jsonPath("connectorId"), onlyACP},
        {task("codex", R"(,"model":"")"), Kind::dataError, jsonPath("model"), "invalid model id"},
        {task("codex", R"(,"model":"-m")"), Kind::dataError, jsonPath("model"), "invalid model id"},
        {task("codex", R"(,"model":"a b")"), Kind::dataError, jsonPath("model"), "invalid model id"},
        {task("codex", R"(,"model":")" + std::string(65, 'm') + "\""), Kind::dataError, jsonPath("model"), "invalid model id"},
        {task("codex", R"(,"effort":"High")"), Kind::dataError, jsonPath("effort"), "invalid effort"},
        {task("codex", R"(,"effort":"-low")"), Kind::dataError, jsonPath("effort"), "invalid effort"},
        {task("codex", R"(,"effort":"")"), Kind::dataError, jsonPath("effort"), "invalid effort"},
        {task("codex", R"(,"effort":")" + std::string(17, 'e') + "\""), Kind::dataError, jsonPath("effort"), "invalid effort"},
        // The checks run in a fixed order after every key has been read.
        {task("acp", R"(,"model":"-m","effort":"High")"), Kind::dataError, jsonPath("model"), "invalid model id"},
        {task("acp", R"(,"effort":"High")"), Kind::dataError, jsonPath("effort"), "invalid effort"},
        {R"({"source":"codex","id":"t","model":"-m"})", Kind::missingKey, jsonPath("agentId"), ""},
        {task("codex", R"(,"diagnosis":{"kind":5},"model":"-m")"), Kind::wrongType, jsonPath("diagnosis", "kind"), ""},
        // Enumerations and structure.
        {task("codex", R"(,"status":"Running")"), Kind::dataError, jsonPath("status"),
         "Cannot initialize TaskStatus from invalid String value Running"},
        {task("codex", R"(,"status":"done")"), Kind::dataError, jsonPath("status"), ""},
        {task("Codex"), Kind::dataError, jsonPath("source"), "Cannot initialize TaskSource from invalid String value Codex"},
        {task("codex", R"(,"controllable":null)"), Kind::wrongType, jsonPath("controllable"), ""},
        {task("codex", R"(,"pendingRequest":{"id":"r","kind":"approval","summary":"s"})"), Kind::dataError,
         jsonPath("pendingRequest", "kind"), "Cannot initialize Kind from invalid String value approval"},
        {task("codex", R"(,"pendingRequest":{"id":"r","kind":"input","summary":"s","questions":[{"id":"q","question":"?"}]})"),
         Kind::missingKey, jsonPath("pendingRequest", "questions", 0, "options"), ""},
        {task("codex", R"(,"artifacts":[{"id":"a","kind":"images","title":"t","createdAt":"c"}])"), Kind::dataError,
         jsonPath("artifacts", 0, "kind"), ""},
    });
    // Leaving out a required key of the record.
    std::string withoutControllable = task("codex");
    withoutControllable.replace(withoutControllable.find(R"("controllable":true,)"), 20, "");
    testing::expectDecodeFailure<TaskRecord>({withoutControllable, Kind::missingKey, jsonPath("controllable"), ""});
    std::string withoutOrigin = task("codex");
    withoutOrigin.replace(withoutOrigin.find(R"("origin":"watch",)"), 17, "");
    testing::expectDecodeFailure<TaskRecord>({withoutOrigin, Kind::missingKey, jsonPath("origin"), ""});
}

TEST(TaskRecord, PendingRecords) {
    PendingQuestion single = PendingQuestion::make("q", "?", std::nullopt, false, {});
    EXPECT_EQ(ProtocolJSON::encode(single), R"({"id":"q","options":[],"question":"?"})");
    EXPECT_EQ(PendingQuestion::make("q", "?", "H", true, {}).multiSelect, true);
    EXPECT_EQ(reencode<PendingQuestion>(R"({"id":"q","question":"?","options":[],"multiSelect":false})"),
              R"({"id":"q","multiSelect":false,"options":[],"question":"?"})");
    PendingRequest input = ProtocolJSON::decode<PendingRequest>(R"({"id":"r","kind":"input","summary":"s"})");
    EXPECT_EQ(input.kind, PendingRequest::Kind::input);
    EXPECT_EQ(input.questions, std::nullopt);
}

TEST(TaskRecord, DerivedValues) {
    TaskRecord record{.source = TaskSource::claude, .projectPath = "/p", .connectorId = "x"};
    EXPECT_EQ(record.connectorRef(), ConnectorRef(ConnectorKind::claude));
    EXPECT_EQ(record.workingDirectory(), "/p");
    record.worktreePath = "";
    EXPECT_EQ(record.workingDirectory(), "");
    record.source = TaskSource::acp;
    record.connectorId = "a1";
    EXPECT_EQ(record.connectorRef(), ConnectorRef::acp("a1"));
    record.connectorId.reset();
    EXPECT_EQ(record.connectorRef(), ConnectorRef(ConnectorKind::acp));
    // Encoding checks nothing: a record built against the rules is still written.
    TaskRecord odd{.source = TaskSource::codex, .connectorId = "x"};
    EXPECT_NE(ProtocolJSON::encode(odd).find(R"("connectorId":"x")"), std::string::npos);
    for (ConnectorKind kind : allCases<ConnectorKind>()) EXPECT_EQ(rawValue(taskSource(kind)), rawValue(kind));
}

TEST(AcpTaskID, MakeAndParse) {
    EXPECT_EQ(AcpTaskID::make("my-agent", "s1"), "acp:my-agent:s1");
    EXPECT_EQ(AcpTaskID::parse("acp:my-agent:s1"), (AcpTaskID::Parts{"my-agent", "s1"}));
    EXPECT_EQ(AcpTaskID::parse("acp:my-agent:a:b"), (AcpTaskID::Parts{"my-agent", "a:b"}));
    EXPECT_EQ(AcpTaskID::parse("acp:-x:s"), (AcpTaskID::Parts{"-x", "s"}));
    for (std::string_view bad :
         {"acp:my-agent:", "acp::s1", "acp:my-agent", "ACP:my-agent:s1", "codex:x:s1", "acp:My:s1", "", "acp"}) {
        EXPECT_EQ(AcpTaskID::parse(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(AcpTaskID::make("My Agent", "s"), "acp:My Agent:s");
    EXPECT_EQ(AcpTaskID::parse(AcpTaskID::make("My Agent", "s")), std::nullopt);
}

}  // namespace
}  // namespace wendro
