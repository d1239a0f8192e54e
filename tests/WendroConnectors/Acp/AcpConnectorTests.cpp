// The connector against a scripted agent: its process, phone tasks, updates, approvals, turn ends,
// interrupts and failures.
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectors/Acp/AcpTestSupport.hpp"

#include "Support/Files.hpp"

#include <fstream>
#include <sys/stat.h>

using namespace wendro;
using namespace wendro::acptest;
using namespace std::chrono_literals;

namespace {

class AcpConnectorTest : public ConnectorFixture {
protected:
    // A started task whose turn is running; its task id.
    std::string startTurn(const std::string& prompt = "fix the build") {
        const std::size_t before = agent.count("session/prompt");
        auto outcome = run(connector->startTask(project(), prompt, {}));
        EXPECT_TRUE(until([&] { return agent.count("session/prompt") > before; }));
        return outcome.taskId;
    }
};

}  // namespace

TEST_F(AcpConnectorTest, APhoneTaskRunsItsTurnAndTheAnswerReachesTheStore) {
    auto o = options();
    const std::string cli = (folder / "wendro").string();
    testsupport::writeScript(cli, "");
    o.tools = [cli] { return std::optional<AgentToolsConfiguration>(AgentToolsConfiguration{cli, "http://127.0.0.1:9"}); };
    make(std::move(o));

    auto outcome = run(connector->startTask(project(), "fix\nthe build", {}));
    EXPECT_EQ(outcome, (ConnectorOutcome{"acp:agent:s1", true, true}));
    ASSERT_TRUE(until([&] { return agent.heldId("session/prompt").has_value(); }));
    EXPECT_EQ(agent.methods(), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
    ASSERT_EQ(agent.requests.size(), 1u);
    EXPECT_EQ(agent.requests[0].executable, "/usr/bin/true");
    EXPECT_EQ(agent.requests[0].arguments, (std::vector<std::string>{"acp"}));
    EXPECT_EQ(agent.requests[0].workingDirectory, home.str());
    EXPECT_EQ(agent.requests[0].environment.at("AGENT_MODE"), "test");
    EXPECT_TRUE(agent.requests[0].environment.at("PATH").starts_with("/usr/bin"));
    EXPECT_EQ(*agent.received[0]["params"]->valueAtPath({"clientInfo", "version"}), JSONValue("1.0.0"));
    const JSONValue newSession = agent.lastParams("session/new");
    EXPECT_EQ(*newSession["cwd"], JSONValue(project()));
    const JSONValue* server = newSession["mcpServers"]->at(0);
    ASSERT_TRUE(server);
    EXPECT_EQ(*(*server)["command"], JSONValue(cli));
    EXPECT_EQ((*server)["args"]->serialized(), R"(["mcp"])");

    auto record = task("acp:agent:s1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, TaskStatus::running);
    EXPECT_EQ(record->title, "fix the build");
    EXPECT_EQ(record->origin, TaskOrigin::watch);
    EXPECT_EQ(record->connectorId, "agent");
    EXPECT_TRUE(store->hasLiveOwner("acp:agent:s1"));
    EXPECT_EQ(archive->records("agent").size(), 1u);

    agent.update("s1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Working "}})");
    agent.update("s1", R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit main.cpp","kind":"edit"})");
    agent.update("s1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"done."}})");
    const auto permission = agent.requestPermission("s1", "c1");
    ASSERT_TRUE(until([&] { return task("acp:agent:s1")->status == TaskStatus::waitingApproval; }));
    auto pending = task("acp:agent:s1")->pendingRequest;
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->id, "c1");
    EXPECT_EQ(pending->kind, PendingRequest::Kind::fileChange);
    EXPECT_EQ(pending->summary, "Edit file");
    EXPECT_TRUE(connector->isTurnOrApprovalPending("acp:agent:s1"));

    using Answers = std::map<std::string, std::vector<std::string>>;
    auto answered = run(
        connector->approveWithAnswers("acp:agent:s1", "c1", ApprovalDecision::allow, Answers{{"scope", {"Always"}}}));
    EXPECT_EQ(answered, (ConnectorOutcome{"acp:agent:s1", true, true}));
    ASSERT_TRUE(until([&] { return agent.replies.count(permission) > 0; }));
    EXPECT_EQ((*agent.replies[permission]["result"]).serialized(), R"({"outcome":{"optionId":"always","outcome":"selected"}})");
    EXPECT_EQ(task("acp:agent:s1")->status, TaskStatus::running);

    agent.endTurn("s1");
    ASSERT_TRUE(until([&] { return task("acp:agent:s1")->status == TaskStatus::completed; }));
    EXPECT_EQ(task("acp:agent:s1")->lastMessage, "Working done.");
    EXPECT_FALSE(store->hasLiveOwner("acp:agent:s1"));
    EXPECT_EQ(archive->records("agent").front().status, TaskStatus::completed);
    EXPECT_GE(tasksChanged, 1);

    auto window = run(connector->messages("acp:agent:s1", 40));
    std::vector<std::string> texts;
    for (const auto& e : window.entries) texts.push_back(e.message.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"fix\nthe build", "Working", "Edit main.cpp", "done."}));
    EXPECT_TRUE(connector->cachedMessages("acp:agent:s1", 40).has_value());
}

TEST_F(AcpConnectorTest, OneStartIsSharedAndFailuresOfTheStartAreReported) {
    make();
    agent.answer = [this, base = agent.answer](const std::string& method, const JSONValue& params) -> std::optional<JSONValue> {
        if (method == "initialize") return std::nullopt;  // held
        return base(method, params);
    };
    std::vector<std::optional<ConnectorOutcome>> outcomes(2);
    for (auto& outcome : outcomes)
        asio::co_spawn(io, connector->startTask(project(), "p", {}),
                       [&outcome](std::exception_ptr, ConnectorOutcome o) { outcome = o; });
    ASSERT_TRUE(until([&] { return agent.heldId("initialize").has_value(); }));
    settle();
    EXPECT_EQ(agent.processes.size(), 1u);
    agent.respond(*agent.heldId("initialize"), agent.initializeResult);
    ASSERT_TRUE(until([&] { return outcomes[0] && outcomes[1]; }));
    EXPECT_EQ(agent.processes.size(), 1u);
    EXPECT_NE(outcomes[0]->taskId, outcomes[1]->taskId);
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0].status, ConnectorInfo::Status::ok);

    // A launcher that cannot start the program.
    run(connector->stopProcess());
    agent.launchFails = true;
    try {
        run(connector->startTask(project(), "p", {}));
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "无法启动 agent：没有这个文件");
        EXPECT_TRUE(error.containsPrivateDetail());
    }
    EXPECT_EQ(health.back().status, ConnectorInfo::Status::error);
    EXPECT_TRUE(health.back().startup);

    // An agent of another protocol version.
    agent.launchFails = false;
    agent.answer = [](const std::string&, const JSONValue&) -> std::optional<JSONValue> {
        return JSONValue::parse(R"({"protocolVersion":2})");
    };
    EXPECT_EQ(failure(connector->startTask(project(), "p", {})), "不支持的 ACP 版本：2");
    EXPECT_EQ(health.back().message, "不支持的 ACP 版本：2");
    EXPECT_TRUE(health.back().startup);
    EXPECT_EQ(agent.process()->terminations, 1);
}

TEST_F(AcpConnectorTest, AnInitializeTimeoutIsNoStartupFailureAndASupersededStartReportsNothing) {
    auto o = options();
    o.initializeTimeout = 0.05;
    make(std::move(o));
    agent.answer = [](const std::string&, const JSONValue&) -> std::optional<JSONValue> { return std::nullopt; };
    EXPECT_EQ(failure(connector->startTask(project(), "p", {})), "等 initialize 的回应超时");
    ASSERT_EQ(health.size(), 1u);
    EXPECT_FALSE(health[0].startup);

    // A stop while the handshake waits: the late answer terminates its process, nothing is reported.
    std::optional<std::string> error;
    asio::co_spawn(io, connector->startTask(project(), "p", {}),
                   [&error](std::exception_ptr e, ConnectorOutcome) { error = e ? acpDescribeError(e) : "none"; });
    ASSERT_TRUE(until([&] { return agent.processes.size() == 2 && agent.heldId("initialize"); }));
    connector->updateSpec(
        AcpAgentSpec{"agent", "Agent", "/usr/bin/true", {"acp", "--other"}, {}, AcpAgentSpec::Origin::manifest, true});
    ASSERT_TRUE(until([&] { return error.has_value(); }));
    EXPECT_TRUE(*error == "Agent 已停止" || *error == "等 initialize 的回应超时") << *error;
    EXPECT_EQ(health.size(), 1u);
    EXPECT_FALSE(connector->isRunning());
}

TEST_F(AcpConnectorTest, AnUnexpectedExitFailsTheTurnAndTheNextUseStartsAgain) {
    make();
    const std::string taskId = startTurn();
    agent.process()->end(3, std::nullopt);
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::failed; }));
    EXPECT_EQ(task(taskId)->lastMessage, "agent 进程退出了（退出码 3）");
    EXPECT_EQ(health.back().status, ConnectorInfo::Status::error);
    EXPECT_EQ(health.back().message, "agent 进程意外退出（退出码 3）");
    EXPECT_FALSE(health.back().startup);
    EXPECT_FALSE(connector->isRunning());

    // The follow-up starts a new process and loads the session there; the turn's success reports ok.
    agent.answer = [this, base = agent.answer](const std::string& method, const JSONValue& params) -> std::optional<JSONValue> {
        if (method == "session/load") {
            agent.update("s1", R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix the build"}})");
            agent.update("s1", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"replayed"}})");
        }
        return base(method, params);
    };
    run(connector->followUp(taskId, "again", {}));
    ASSERT_TRUE(until([&] { return agent.count("session/prompt") == 2; }));
    EXPECT_EQ(agent.processes.size(), 2u);
    EXPECT_EQ(*agent.lastParams("session/load")["cwd"], JSONValue(project()));
    EXPECT_EQ(task(taskId)->status, TaskStatus::running);
    agent.endTurn("s1");
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::completed; }));
    EXPECT_EQ(health.back().status, ConnectorInfo::Status::ok);
    auto window = run(connector->messages(taskId, 40));
    ASSERT_EQ(window.entries.size(), 3u);
    EXPECT_EQ(window.entries[1].message.text, "replayed");
    EXPECT_EQ(window.entries[2].message.text, "again");
}

TEST_F(AcpConnectorTest, AnInterruptAnswersThePendingRequestThenCancels) {
    make();
    const std::string taskId = startTurn();
    const auto permission = agent.requestPermission("s1", "c1", "execute");
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::waitingApproval; }));
    EXPECT_EQ(task(taskId)->pendingRequest->kind, PendingRequest::Kind::command);
    EXPECT_EQ(run(connector->interrupt(taskId)), (ConnectorOutcome{taskId, true, true}));
    EXPECT_EQ(task(taskId)->status, TaskStatus::running);
    EXPECT_FALSE(task(taskId)->pendingRequest);
    ASSERT_TRUE(until([&] { return agent.replies.count(permission) && agent.count("session/cancel") == 1; }));
    EXPECT_EQ((*agent.replies[permission]["result"]).serialized(), R"({"outcome":{"outcome":"cancelled"}})");
    agent.endTurn("s1", "cancelled");
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::interrupted; }));
    EXPECT_EQ(failure(connector->interrupt(taskId)), "这个会话现在没有在 Wendro 里运行，只能在电脑上中断");
    EXPECT_EQ(failure(connector->interrupt("acp:other:s1")), "任务 id 不属于这个 agent：acp:other:s1");
}

TEST_F(AcpConnectorTest, PermissionRequestsWithoutATurnOrReplacedOrWronglyAnswered) {
    make();
    const std::string taskId = startTurn();
    // A request for a session without a turn of ours is answered at once and never shown.
    const auto stray = agent.requestPermission("elsewhere", "x");
    ASSERT_TRUE(until([&] { return agent.replies.count(stray) > 0; }));
    EXPECT_EQ((*agent.replies[stray]["result"]).serialized(), R"({"outcome":{"outcome":"cancelled"}})");

    const auto first = agent.requestPermission("s1", "c1");
    ASSERT_TRUE(until([&] { return task(taskId)->pendingRequest.has_value(); }));
    const auto second = agent.requestPermission("s1", "c2");
    ASSERT_TRUE(until([&] { return agent.replies.count(first) && task(taskId)->pendingRequest->id == "c2"; }));
    EXPECT_EQ((*agent.replies[first]["result"]).serialized(), R"({"outcome":{"outcome":"cancelled"}})");

    EXPECT_EQ(failure(connector->approve(taskId, "c1", ApprovalDecision::allow)), "没有待审批的请求（可能已经处理过了）");
    EXPECT_EQ(task(taskId)->pendingRequest->id, "c2");
    run(connector->approve(taskId, "c2", ApprovalDecision::deny));
    ASSERT_TRUE(until([&] { return agent.replies.count(second) > 0; }));
    EXPECT_EQ((*agent.replies[second]["result"]).serialized(), R"({"outcome":{"optionId":"reject","outcome":"selected"}})");

    // An agent request of another method, and one that does not read.
    EXPECT_EQ(failure(connector->handlePermissionRequest("fs/read_text_file", JSONValue::object({}), std::nullopt)),
              "Wendro 不支持 fs/read_text_file");
    EXPECT_EQ(failure(connector->handlePermissionRequest("session/request_permission", JSONValue::object({{"sessionId", "s1"}}),
                                                         std::nullopt)),
              "看不懂的审批请求");
    // A request without the option the phone chose stays pending.
    const JSONValue onlyAllow = JSONValue::parse(
        R"({"sessionId":"s1","toolCall":{"toolCallId":"c3"},"options":[{"kind":"allow_once","name":"Yes","optionId":"y"}]})");
    std::optional<JSONValue> reply;
    asio::co_spawn(io, connector->handlePermissionRequest("session/request_permission", onlyAllow, std::nullopt),
                   [&reply](std::exception_ptr, JSONValue r) { reply = r; });
    ASSERT_TRUE(until([&] { return task(taskId)->pendingRequest && task(taskId)->pendingRequest->id == "c3"; }));
    EXPECT_EQ(failure(connector->approve(taskId, "c3", ApprovalDecision::deny)), "Agent 没有提供「拒绝」选项");
    EXPECT_EQ(task(taskId)->status, TaskStatus::waitingApproval);
    agent.endTurn("s1");
    ASSERT_TRUE(until([&] { return reply.has_value() && task(taskId)->status == TaskStatus::completed; }));
    EXPECT_EQ(reply->serialized(), R"({"outcome":{"outcome":"cancelled"}})");
    EXPECT_EQ(failure(connector->approve(taskId, "c3", ApprovalDecision::allow)), "没有待审批的请求（可能已经处理过了）");
}

TEST_F(AcpConnectorTest, FollowUpsAreRefusedWhileBusyAndLoginErrorsDegradeHealth) {
    make();
    const std::string taskId = startTurn();
    EXPECT_EQ(failure(connector->followUp(taskId, "more", {})), "这个会话正在运行，等它这一轮结束再续聊");
    agent.endTurn("s1");
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::completed; }));

    agent.answer = [base = agent.answer](const std::string& method, const JSONValue& params) -> std::optional<JSONValue> {
        if (method == "session/new") throw JSONRPCError(-32000, "Authentication required");
        return base(method, params);
    };
    try {
        run(connector->startTask(project(), "p", {}));
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "请在电脑上登录 Agent");
        EXPECT_EQ(error.diagnosis(), FailureDiagnosis::notSignedIn());
        EXPECT_FALSE(error.containsPrivateDetail());
    }
    EXPECT_EQ(health.back().status, ConnectorInfo::Status::degraded);

    agent.answer = [base = agent.answer](const std::string& method, const JSONValue& params) -> std::optional<JSONValue> {
        if (method == "session/new")
            throw JSONRPCError(-32603, "Internal error",
                               JSONValue::object({{"details", "session already owned by an active write handle"}}));
        return base(method, params);
    };
    EXPECT_EQ(failure(connector->startTask(project(), "p", {})), "这个会话正开在电脑上的 Agent 里");

    // Follow-up on the finished session: loaded in this process already, so no load is sent.
    run(connector->followUp(taskId, "more", {}));
    ASSERT_TRUE(until([&] { return agent.count("session/prompt") == 2; }));
    EXPECT_EQ(agent.count("session/load"), 0u);
    EXPECT_EQ(failure(connector->followUp(taskId, "again", {})), "这个会话正在运行，等它这一轮结束再续聊");
    agent.endTurn("s1");
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::completed; }));
    EXPECT_EQ(health.back().status, ConnectorInfo::Status::ok);
}

TEST_F(AcpConnectorTest, TheIdleProcessStopsAndASpecChangeInterruptsTheTurn) {
    make();
    const std::string taskId = startTurn();
    agent.endTurn("s1");
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::completed; }));
    const int changes = tasksChanged;
    clock.advance(599s);
    settle();
    EXPECT_TRUE(connector->isRunning());
    clock.advance(2s);
    ASSERT_TRUE(until([&] { return !connector->isRunning(); }));
    EXPECT_EQ(agent.process()->terminations, 1);
    EXPECT_EQ(tasksChanged, changes + 1);
    EXPECT_FALSE(connector->isSessionListSettled());  // the agent lists sessions and has not been asked

    // A new launch command ends the running process; its turn ends as interrupted.
    run(connector->followUp(taskId, "again", {}));
    ASSERT_TRUE(until([&] { return agent.count("session/prompt") == 2; }));
    connector->updateSpec(AcpAgentSpec{
        "agent", "Renamed", "/usr/bin/true", {"acp"}, {{"AGENT_MODE", "test"}}, AcpAgentSpec::Origin::manifest, true});
    EXPECT_TRUE(connector->isRunning());  // a new name alone changes nothing
    connector->updateSpec(AcpAgentSpec{"agent", "Agent", std::nullopt, {}, {}, AcpAgentSpec::Origin::manifest, true});
    EXPECT_FALSE(connector->isRunning());
    ASSERT_TRUE(until([&] { return task(taskId)->status == TaskStatus::interrupted; }));
    EXPECT_TRUE(connector->isSessionListSettled());
    EXPECT_EQ(failure(connector->followUp(taskId, "x", {})), "Agent 没有配置启动命令，只能在电脑上继续这个会话");
    EXPECT_EQ(failure(connector->startTask(project(), "x", {})),
              "Agent 没有配置启动命令，也没有在电脑上运行，没法从手机新建任务");
}

TEST_F(AcpConnectorTest, StartsCheckTheFolderAndTheImages) {
    make();
    EXPECT_EQ(failure(connector->startTask((folder / "missing").string(), "p", {})),
              "项目目录不存在：" + (folder / "missing").string());
    EXPECT_EQ(failure(connector->startTask("", "p", {})), "项目目录不存在：");
    agent.initializeResult = JSONValue::parse(R"({"protocolVersion":1})");
    const std::string picture = (folder / "a.PNG").string();
    std::ofstream(picture) << "png";
    EXPECT_EQ(failure(connector->startTask(project(), "p", {picture})), "这个 Agent 暂不支持发图");
    EXPECT_TRUE(connector->isRunning());  // started to learn that
    EXPECT_EQ(failure(connector->startTask(project(), "p", {picture})), "这个 Agent 暂不支持发图");
    EXPECT_EQ(agent.processes.size(), 1u);

    // What the agent can do is known until its launch command changes.
    agent.initializeResult = JSONValue::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":true}}})");
    run(connector->stopProcess());
    EXPECT_EQ(failure(connector->startTask(project(), "p", {picture})), "这个 Agent 暂不支持发图");
    EXPECT_EQ(agent.processes.size(), 1u);
    connector->updateSpec(
        AcpAgentSpec{"agent", "Agent", "/usr/bin/true", {"acp", "--images"}, {}, AcpAgentSpec::Origin::manifest, true});
    const std::string heif = (folder / "b.HEIF").string();
    std::ofstream(heif) << "heif";
    const std::string tiff = (folder / "c.tiff").string();
    std::ofstream(tiff) << "tiff";
    auto outcome = run(connector->startTask(project(), "", {picture, heif, tiff}));
    ASSERT_TRUE(until([&] { return agent.count("session/prompt") == 1; }));
    const JSONValue prompt = *agent.lastParams("session/prompt")["prompt"];
    ASSERT_EQ(prompt.arrayValue()->size(), 3u);
    EXPECT_EQ(prompt.at(0)->serialized(), R"({"data":"cG5n","mimeType":"image/png","type":"image"})");
    EXPECT_EQ(*(*prompt.at(1))["mimeType"], JSONValue("image/heic"));
    EXPECT_EQ(*(*prompt.at(2))["mimeType"], JSONValue("image/jpeg"));
    EXPECT_EQ(task(outcome.taskId)->title, "proj");
    // An empty follow-up is accepted and its turn fails.
    agent.endTurn(AcpTaskID::parse(outcome.taskId)->sessionId);
    ASSERT_TRUE(until([&] { return task(outcome.taskId)->status == TaskStatus::completed; }));
    run(connector->followUp(outcome.taskId, "", {}));
    ASSERT_TRUE(until([&] { return task(outcome.taskId)->status == TaskStatus::failed; }));
    EXPECT_EQ(task(outcome.taskId)->lastMessage, "消息不能为空");
}
