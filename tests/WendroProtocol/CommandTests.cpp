#include "WendroProtocol/Command.hpp"

#include "WendroProtocol/DecodingExpectations.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wendro {
namespace {

using testing::dataError;
using testing::decodingFails;
using testing::ExpectedError;
using Kind = DecodingError::Kind;
using StartTask = Command::StartTask;

const std::string connectorRule = "connectorId is required for source acp and only allowed there";
const std::string worktreeRule = "worktree must be true, with a non-empty projectPath, without newProject, not for openclaw";
const std::string parentRule = "newProjectParent must be a non-empty path and only appear with newProject";

std::string startTask(const std::string& members) {
    return R"({"source":"codex","projectPath":"/p","prompt":"hi")" + members + "}";
}
std::string acpStartTask(const std::string& members) {
    return R"({"source":"acp","projectPath":"/p","prompt":"hi")" + members + "}";
}

struct PayloadCase {
    std::string json;
    std::optional<ExpectedError> error;  // none: decodes
};

void checkCases(const std::vector<PayloadCase>& cases, auto decode) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.error) EXPECT_TRUE(decode(c.json, *c.error));
        else EXPECT_NO_THROW(testing::decodeRoundTrip<StartTask>(c.json));
    }
}

TEST(StartTask, RulesRunInOrderWithTheirTexts) {
    const std::string parent1024(1024, 'p');
    const std::string model64(64, 'm');
    checkCases(
        {
            // connector id only, and always, for acp
            {acpStartTask(""), dataError({"connectorId"}, connectorRule)},
            {acpStartTask(R"(,"connectorId":null)"), dataError({"connectorId"}, connectorRule)},
            {startTask(R"(,"connectorId":"x")"), dataError({"connectorId"}, connectorRule)},
            {acpStartTask(R"(,"connectorId":"My_Agent")"), dataError({"connectorId"}, connectorRule)},
            {acpStartTask(R"(,"connectorId":")" + std::string(33, 'a') + "\""), dataError({"connectorId"}, connectorRule)},
            {acpStartTask(R"(,"connectorId":"-x")"), std::nullopt},
            {acpStartTask(R"(,"connectorId":")" + std::string(32, 'a') + "\""), std::nullopt},
            // worktree
            {startTask(R"(,"worktree":false)"), dataError({"worktree"}, worktreeRule)},
            {R"({"source":"codex","projectPath":"   ","prompt":"","worktree":true})", dataError({"worktree"}, worktreeRule)},
            {R"({"source":"codex","projectPath":"\u2003\t\n","prompt":"","worktree":true})",
             dataError({"worktree"}, worktreeRule)},
            {R"({"source":"openclaw","projectPath":"/p","prompt":"","worktree":true})", dataError({"worktree"}, worktreeRule)},
            {startTask(R"(,"worktree":true,"newProject":"app")"), dataError({"worktree"}, worktreeRule)},
            {startTask(R"(,"worktree":true)"), std::nullopt},
            // new project parent
            {startTask(R"(,"newProjectParent":"/home")"), dataError({"newProjectParent"}, parentRule)},
            {startTask(R"(,"newProject":"app","newProjectParent":"")"), dataError({"newProjectParent"}, parentRule)},
            {startTask(R"(,"newProject":"app","newProjectParent":")" + parent1024 + "\""), std::nullopt},
            {startTask(R"(,"newProject":"app","newProjectParent":")" + parent1024 + "p\""),
             dataError({"newProjectParent"}, parentRule)},
            // 1024 characters of two bytes each still fit: the limit counts characters
            {startTask(R"(,"newProject":"app","newProjectParent":")" +
                       [] {
                           std::string s;
                           for (int i = 0; i < 1024; ++i) s += "é";
                           return s;
                       }() +
                       "\""),
             std::nullopt},
            {startTask(R"(,"newProject":"","newProjectParent":"/home")"), std::nullopt},
            // model and effort
            {startTask(R"(,"model":"-gpt")"), dataError({"model"}, "invalid model id")},
            {startTask(R"(,"model":"")"), dataError({"model"}, "invalid model id")},
            {startTask(R"(,"model":"org/model-1.5:beta")"), std::nullopt},
            {startTask(R"(,"model":")" + model64 + "\""), std::nullopt},
            {startTask(R"(,"model":")" + model64 + "m\""), dataError({"model"}, "invalid model id")},
            {startTask(R"(,"effort":"High")"), dataError({"effort"}, "invalid effort")},
            {startTask(R"(,"effort":"x-high")"), std::nullopt},
            {startTask(R"(,"model":null,"effort":null)"), std::nullopt},
            // the first failing check wins
            {acpStartTask(R"(,"model":"-gpt")"), dataError({"model"}, "invalid model id")},
            {acpStartTask(R"(,"effort":"-x","worktree":false)"), dataError({"effort"}, "invalid effort")},
            {acpStartTask(R"(,"newProjectParent":"","model":"-gpt")"), dataError({"newProjectParent"}, parentRule)},
            {acpStartTask(R"(,"worktree":false)"), dataError({"connectorId"}, connectorRule)},
            // structural errors come before every check
            {R"({"source":"acp","prompt":"","model":"-gpt"})", ExpectedError{Kind::missingKey, {"projectPath"}, {}}},
            {R"({"source":"Codex","projectPath":"","prompt":""})",
             dataError({"source"}, "Cannot initialize TaskSource from invalid String value Codex")},
            {startTask(R"(,"worktree":"true")"), ExpectedError{Kind::wrongType, {"worktree"}, {}}},
            {startTask(R"(,"attachments":[{"artifactId":"a","contentType":"image/png"}])"),
             ExpectedError{Kind::missingKey, jsonPath("attachments", 0, "size"), {}}},
            // no other member is tested
            {R"({"source":"codex","projectPath":"","prompt":""})", std::nullopt},
            {startTask(R"(,"newProject":"../../etc","attachments":[],"autoApprove":false)"), std::nullopt},
        },
        [](const std::string& json, const ExpectedError& e) { return decodingFails<StartTask>(json, e); });
}

TEST(StartTask, KeepsTextsAsReceivedAndWritesOnlyPresentMembers) {
    const auto task = ProtocolJSON::decode<StartTask>(R"({"source":"codex","projectPath":" /p ","prompt":"","worktree":true})");
    EXPECT_EQ(task.projectPath, " /p ");
    EXPECT_EQ(task.worktree, true);

    EXPECT_EQ(ProtocolJSON::encode(StartTask{TaskSource::claude, "/a/b", "写代码"}),
              R"({"projectPath":"/a/b","prompt":"写代码","source":"claude"})");

    const auto full = ProtocolJSON::decode<StartTask>(
        R"({"source":"acp","projectPath":"/p","prompt":"p","newProject":"n","newProjectParent":"/h",)"
        R"("attachments":[{"artifactId":"a","contentType":"image/png","size":3,"width":2}],)"
        R"("connectorId":"gemini","model":"m","effort":"low","autoApprove":false})");
    EXPECT_EQ(ProtocolJSON::encode(full),
              R"({"attachments":[{"artifactId":"a","contentType":"image/png","size":3,"width":2}],"autoApprove":false,)"
              R"("connectorId":"gemini","effort":"low","model":"m","newProject":"n","newProjectParent":"/h",)"
              R"("projectPath":"/p","prompt":"p","source":"acp"})");

    // Built in code, false is written as it is; the receiver refuses it.
    StartTask built{TaskSource::codex, "/p", ""};
    built.worktree = false;
    const std::string text = ProtocolJSON::encode(built);
    EXPECT_EQ(text, R"({"projectPath":"/p","prompt":"","source":"codex","worktree":false})");
    EXPECT_TRUE(decodingFails<StartTask>(text, dataError({"worktree"}, worktreeRule)));
}

TEST(StartTask, NewProjectNames) {
    const std::string eighty = std::string(79, 'a') + "é";  // 80 characters, 81 bytes
    for (const char* name : {"my-app", "  my-app  ", "项目一", "a.b", "Ünïcode app"}) {
        EXPECT_TRUE(StartTask::isValidNewProjectName(name)) << name;
    }
    EXPECT_TRUE(StartTask::isValidNewProjectName(eighty));
    EXPECT_TRUE(StartTask::isValidNewProjectName("\u3000" + eighty + "\u2029"));  // trimmed before counting
    EXPECT_FALSE(StartTask::isValidNewProjectName(eighty + "a"));
    for (const char* name : {"", "   ", "\t\n", ".env", "..", " .hidden", "a/b", "C:", "a\\b", "a\tb", "a\u200db",
                             "a\xc2\x85"
                             "b",
                             "x\x7f"}) {
        EXPECT_FALSE(StartTask::isValidNewProjectName(name)) << name;
    }
    EXPECT_FALSE(StartTask::isValidNewProjectName(std::string("a\0b", 3)));
}

TEST(FollowUp, ChecksModelThenEffortOnly) {
    using FollowUp = Command::FollowUp;
    EXPECT_EQ(ProtocolJSON::decode<FollowUp>(R"({"taskId":"","prompt":""})"), (FollowUp{"", ""}));
    EXPECT_TRUE(decodingFails<FollowUp>(R"({"taskId":"t","prompt":"","effort":")" + std::string(17, 'e') + "\"}",
                                        dataError({"effort"}, "invalid effort")));
    EXPECT_TRUE(decodingFails<FollowUp>(R"({"taskId":"t","prompt":"","effort":"-","model":"a b"})",
                                        dataError({"model"}, "invalid model id")));
    EXPECT_TRUE(decodingFails<FollowUp>(R"({"taskId":"t"})", {Kind::missingKey, {"prompt"}, {}}));
    const auto f = testing::decodeRoundTrip<FollowUp>(
        R"({"taskId":"t","prompt":"p","attachments":[],"model":"gpt-5","effort":")" + std::string(16, 'e') +
        R"(","autoApprove":true})");
    EXPECT_EQ(f.attachments, std::vector<MessageAttachment>{});
}

TEST(Approve, DecisionIsClosedAndAnswersAreAMap) {
    using Approve = Command::Approve;
    EXPECT_TRUE(decodingFails<Approve>(R"({"taskId":"t","requestId":"r","decision":"Allow"})",
                                       dataError({"decision"}, "Cannot initialize Decision from invalid String value Allow")));
    const std::string text = R"({"answers":{"q1":["a","b"]},"decision":"deny","requestId":"r","taskId":"t"})";
    const auto a = ProtocolJSON::decode<Approve>(
        R"({"taskId":"t","requestId":"r","decision":"deny","answers":{"q1":["a","b"]}})");
    EXPECT_EQ(a.decision, Approve::Decision::deny);
    EXPECT_EQ(ProtocolJSON::encode(a), text);

    const auto empty = ProtocolJSON::decode<Approve>(R"({"taskId":"t","requestId":"r","decision":"allow","answers":{}})");
    const auto absent = ProtocolJSON::decode<Approve>(R"({"taskId":"t","requestId":"r","decision":"allow"})");
    EXPECT_TRUE(empty.answers && empty.answers->empty());
    EXPECT_NE(empty, absent);
    EXPECT_TRUE(decodingFails<Approve>(R"({"taskId":"t","requestId":"r","decision":"allow","answers":{"q":[1]}})",
                                       {Kind::wrongType, jsonPath("answers", "q", 0), {}}));
}

TEST(ConnectorPayloads, ConnectorIdOnlyAndAlwaysForAcp) {
    const std::string rule = "connectorId is required for connector acp and only allowed there";
    using Set = Command::SetConnectorEnabled;
    using Restart = Command::RestartConnector;
    struct Case {
        std::string members;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {R"("connector":"acp")", false},
             {R"("connector":"claude","connectorId":"x")", false},
             {R"("connector":"claude","connectorId":"")", false},
             {R"("connector":"acp","connectorId":")" + std::string(33, 'a') + "\"", false},
             {R"("connector":"acp","connectorId":"Gemini")", false},
             {R"("connector":"acp","connectorId":"gemini-cli")", true},
             {R"("connector":"claude","connectorId":null)", true},
             {R"("connector":"dsh")", true},
         }) {
        SCOPED_TRACE(c.members);
        const std::string set = R"({"enabled":true,)" + c.members + "}";
        const std::string restart = "{" + c.members + "}";
        if (c.ok) {
            EXPECT_NO_THROW(testing::decodeRoundTrip<Set>(set));
            EXPECT_NO_THROW(testing::decodeRoundTrip<Restart>(restart));
        } else {
            EXPECT_TRUE(decodingFails<Set>(set, dataError({"connectorId"}, rule)));
            EXPECT_TRUE(decodingFails<Restart>(restart, dataError({"connectorId"}, rule)));
        }
    }
    EXPECT_TRUE(
        decodingFails<Restart>(R"({"connector":"Claude","connectorId":"x"})",
                               dataError({"connector"}, "Cannot initialize ConnectorKind from invalid String value Claude")));
    EXPECT_TRUE(decodingFails<Set>(R"({"connector":"codex"})", {Kind::missingKey, {"enabled"}, {}}));

    // Built in code, a foreign id is kept but the ref names the kind alone.
    const Restart built{ConnectorKind::codex, "x"};
    EXPECT_EQ(built.connectorRef(), ConnectorRef(ConnectorKind::codex, std::nullopt));
    EXPECT_EQ(built.connectorId, "x");
    EXPECT_EQ((Set{ConnectorKind::acp, true, "a1"}.connectorRef()), ConnectorRef::acp("a1"));
}

TEST(HostPayloads, ChecksAndLenientMembers) {
    EXPECT_TRUE(decodingFails<Command::DeleteTask>(R"({"taskId":""})", dataError({"taskId"}, "taskId must not be empty")));
    EXPECT_EQ(ProtocolJSON::decode<Command::DeleteTask>(R"({"taskId":" "})").taskId, " ");
    EXPECT_TRUE(decodingFails<Command::RemoveProject>(R"({"projectPath":""})",
                                                      dataError({"projectPath"}, "projectPath must not be empty")));
    EXPECT_NO_THROW(testing::decodeRoundTrip<Command::FetchChanges>(R"({"taskId":""})"));
    EXPECT_NO_THROW(testing::decodeRoundTrip<Command::MergeWorktree>(R"({"taskId":""})"));
    EXPECT_NO_THROW(testing::decodeRoundTrip<Command::FetchFile>(R"({"taskId":"","messageId":"","path":""})"));
    EXPECT_TRUE(decodingFails<Command::FetchFile>(R"({"taskId":"","messageId":""})", {Kind::missingKey, {"path"}, {}}));
    EXPECT_TRUE(decodingFails<Command::RemoteControl>("{}", {Kind::missingKey, {"enabled"}, {}}));
    EXPECT_TRUE(decodingFails<Command::RemoteControl>(R"({"enabled":1})", {Kind::wrongType, {"enabled"}, {}}));

    using FetchMessages = Command::FetchMessages;
    const auto noLimit = ProtocolJSON::decode<FetchMessages>(R"({"taskId":"t"})");
    EXPECT_FALSE(noLimit.limit);
    EXPECT_EQ(ProtocolJSON::encode(noLimit), R"({"taskId":"t"})");
    EXPECT_EQ(ProtocolJSON::decode<FetchMessages>(R"({"taskId":"t","limit":0})").limit, 0);
    EXPECT_EQ(ProtocolJSON::encode(ProtocolJSON::decode<FetchMessages>(R"({"taskId":"t","limit":-5})")),
              R"({"limit":-5,"taskId":"t"})");
    EXPECT_TRUE(decodingFails<FetchMessages>(R"({"taskId":"t","limit":"5"})", {Kind::wrongType, {"limit"}, {}}));
    EXPECT_TRUE(decodingFails<FetchMessages>(R"({"taskId":"t","limit":2.5})", {Kind::dataError, {"limit"}, {}}));
    EXPECT_TRUE(
        decodingFails<FetchMessages>(R"({"taskId":"t","limit":9223372036854775808})", {Kind::dataError, {"limit"}, {}}));
}

// ---------------------------------------------------------------------------------------------
// The envelope

std::string envelope(const std::string& kind, const std::string& payloads) {
    return R"({"id":"c1","createdAt":"2025-03-07T09:05:02Z","agentId":"a1","kind":")" + kind + "\"" + payloads + "}";
}

const std::string validApprove = R"("approve":{"taskId":"t","requestId":"r","decision":"allow"})";
const std::string validStartTask = R"("startTask":{"source":"codex","projectPath":"/p","prompt":"x"})";

TEST(CommandEnvelope, KeepsOnlyThePayloadOfItsKind) {
    const auto command = ProtocolJSON::decode<Command>(envelope("approve", "," + validApprove + "," + validStartTask));
    EXPECT_EQ(command.kind(), Command::Kind::approve);
    ASSERT_TRUE(command.payload<Command::Approve>());
    EXPECT_FALSE(command.payload<StartTask>());
    EXPECT_EQ(ProtocolJSON::encode(command), R"({"agentId":"a1","approve":{"decision":"allow","requestId":"r","taskId":"t"},)"
                                             R"("createdAt":"2025-03-07T09:05:02Z","id":"c1","kind":"approve"})");
}

TEST(CommandEnvelope, DecodingErrors) {
    const std::string badStartTask = R"("startTask":{"source":"acp","projectPath":"/p","prompt":"x"})";
    struct Case {
        std::string json;
        ExpectedError error;
    };
    const std::vector<Case> cases = {
        // a foreign payload still has to pass its own rules
        {envelope("approve", "," + validApprove + "," + badStartTask), dataError({"startTask", "connectorId"}, connectorRule)},
        {envelope("approve", R"(,"deleteTask":{"taskId":""})" + ("," + validApprove)),
         dataError({"deleteTask", "taskId"}, "taskId must not be empty")},
        {envelope("startTask", "," + badStartTask), dataError({"startTask", "connectorId"}, connectorRule)},
        {envelope("fetchFile", ""), dataError({"kind"}, "payload for kind fetchFile is missing")},
        {envelope("fetchFile", R"(,"fetchFile":null)"), dataError({"kind"}, "payload for kind fetchFile is missing")},
        {envelope("fetchFile", "," + validApprove), dataError({"kind"}, "payload for kind fetchFile is missing")},
        {envelope("StartTask", "," + validStartTask),
         dataError({"kind"}, "Cannot initialize Kind from invalid String value StartTask")},
        {envelope("stop", ""), dataError({"kind"}, "Cannot initialize Kind from invalid String value stop")},
        {R"({"id":"c","createdAt":"","agentId":"","kind":null})", {Kind::wrongType, {"kind"}, {}}},
        {R"({"createdAt":"","agentId":"","kind":"approve"})", {Kind::missingKey, {"id"}, {}}},
        {R"({"id":5,"createdAt":"","agentId":"","kind":"approve"})", {Kind::wrongType, {"id"}, {}}},
        {envelope("approve", R"(,"approve":[])"), {Kind::wrongType, {"approve"}, {}}},
        {envelope("approve", R"(,"approve":{"taskId":"t","requestId":"r"})"), {Kind::missingKey, {"approve", "decision"}, {}}},
        {"[]", {Kind::wrongType, {}, {}}},
        {"{\"id\":", {Kind::dataError, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_TRUE(decodingFails<Command>(c.json, c.error));
    }
}

TEST(CommandEnvelope, EveryKindNeedsItsOwnPayload) {
    for (Command::Kind kind : allCases<Command::Kind>()) {
        const std::string raw(rawValue(kind));
        EXPECT_TRUE(decodingFails<Command>(envelope(raw, ""), dataError({"kind"}, "payload for kind " + raw + " is missing")));
    }
}

TEST(CommandEnvelope, ThePayloadHeldIsTheKindWritten) {
    Command c = Command::make(Command::Interrupt{"t"}, "", "", "");
    const std::string text = ProtocolJSON::encode(c);
    EXPECT_EQ(text, R"({"agentId":"","createdAt":"","id":"","interrupt":{"taskId":"t"},"kind":"interrupt"})");
    EXPECT_EQ(ProtocolJSON::decode<Command>(text), c);

    c.content = Command::DeleteTask{"t"};
    EXPECT_EQ(c.kind(), Command::Kind::deleteTask);
    EXPECT_FALSE(c.payload<Command::Interrupt>());
    EXPECT_EQ(ProtocolJSON::encode(c),
              R"({"agentId":"","createdAt":"","deleteTask":{"taskId":"t"},"id":"","kind":"deleteTask"})");
}

TEST(CommandEnvelope, MakeSetsKindAndPayload) {
    const Command c = Command::make(Command::DeleteTask{"t1"}, "2025-01-01T00:00:00Z", "id1", "agent");
    EXPECT_EQ(c.kind(), Command::Kind::deleteTask);
    ASSERT_TRUE(c.payload<Command::DeleteTask>());
    EXPECT_EQ(*c.payload<Command::DeleteTask>(), Command::DeleteTask{"t1"});
    EXPECT_EQ(c.id, "id1");
    EXPECT_EQ(c.createdAt, "2025-01-01T00:00:00Z");
    EXPECT_EQ(c.agentId, "agent");
    EXPECT_EQ(ProtocolJSON::decode<Command>(ProtocolJSON::encode(c)), c);
}

TEST(CommandEnvelope, EveryKindRoundTrips) {
    const std::vector<Command> commands = {
        Command::make(StartTask{TaskSource::acp, "/p", "go", "new", std::vector<MessageAttachment>{}, "agent-1", "m", "high",
                                true, std::nullopt, "/parent"},
                      "t", "1", "a"),
        Command::make(Command::FollowUp{"t", "more", std::nullopt, "gpt", std::nullopt, false}, "t", "2", "a"),
        Command::make(Command::Approve{"t", "r", Command::Approve::Decision::deny, {{{"q", {"x", "y"}}}}}, "t", "3", "a"),
        Command::make(Command::Interrupt{"t"}, "t", "4", "a"),
        Command::make(Command::SetConnectorEnabled{ConnectorKind::acp, false, "gemini"}, "t", "5", "a"),
        Command::make(Command::FetchMessages{"t", 40}, "t", "6", "a"),
        Command::make(Command::FetchFile{"t", "m", "src/main.c"}, "t", "7", "a"),
        Command::make(Command::FetchChanges{"t"}, "t", "8", "a"),
        Command::make(Command::RemoteControl{true}, "t", "9", "a"),
        Command::make(Command::MergeWorktree{"t"}, "t", "10", "a"),
        Command::make(Command::DeleteTask{"t"}, "t", "11", "a"),
        Command::make(Command::RemoveProject{"/p"}, "t", "12", "a"),
        Command::make(Command::RestartConnector{ConnectorKind::pi, std::nullopt}, "t", "13", "a"),
    };
    ASSERT_EQ(commands.size(), allCases<Command::Kind>().size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].kind(), allCases<Command::Kind>()[i]);
        const std::string text = ProtocolJSON::encode(commands[i]);
        EXPECT_EQ(ProtocolJSON::decode<Command>(text), commands[i]) << text;
        EXPECT_EQ(ProtocolJSON::parse(text).size(), 5u) << text;
    }
    EXPECT_EQ(ProtocolJSON::encode(commands[6]),
              R"({"agentId":"a","createdAt":"t","fetchFile":{"messageId":"m","path":"src/main.c","taskId":"t"},)"
              R"("id":"7","kind":"fetchFile"})");
}

template <std::size_t... I>
std::vector<Command> oneOfEachKind(std::index_sequence<I...>) {
    return {Command{{}, "", "", "", Command::Payload(std::in_place_index<I>)}...};
}

TEST(CommandEnvelope, OnlyTheFetchesOnlyRead) {
    // A read's id does not wait for the disk, so anything that changes the host must not be one.
    const std::set<Command::Kind> reads = {Command::Kind::fetchMessages, Command::Kind::fetchFile, Command::Kind::fetchChanges};
    for (const Command& command : oneOfEachKind(std::make_index_sequence<std::variant_size_v<Command::Payload>>())) {
        EXPECT_EQ(command.onlyReads(), reads.contains(command.kind())) << rawValue(command.kind());
    }
}

}  // namespace
}  // namespace wendro
