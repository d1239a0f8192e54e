#include "WendroConnectors/Codex/CodexConnector.hpp"

#include "CodexTestSupport.hpp"
#include "Support/RecordingConnectorStore.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using codextest::ScriptedLauncher;
using codextest::ScriptedProcess;
using Answer = ScriptedProcess::Answer;

JSONValue json(const char* text) { return JSONValue::parse(text); }

struct Failure {
    std::string message;
};

class CodexConnectorTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    ManualClock clock;
    std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    std::shared_ptr<testsupport::RecordingConnectorStore> store;
    std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
    std::shared_ptr<CodexAppServer> server;
    std::shared_ptr<TaskContextRegistry> tokens = std::make_shared<TaskContextRegistry>();
    std::shared_ptr<CodexConnector> connector;
    std::vector<CodexConnector::Status> statuses;
    std::optional<JSONValue> modelList;
    bool sharedDesktop = false;
    int threadCount = 0;

    void SetUp() override {
        store = std::make_shared<testsupport::RecordingConnectorStore>(io.get_executor(), registry);
        launcher->responder = [this](const CodexIncomingMessage& m, ScriptedProcess&) { return answer(m); };
    }

    void TearDown() override {
        if (connector) run(connector->stop());
        settle();
    }

    virtual std::optional<Answer> answer(const CodexIncomingMessage& m) {
        if (m.method == "thread/start") {
            const std::string id = "th" + std::to_string(++threadCount);
            JSONValue::Object thread{{"id", JSONValue(id)}, {"cwd", *m.params["cwd"]}};
            return Answer{JSONValue::object({{"thread", JSONValue(std::move(thread))},
                                             {"model", "gpt-x"},
                                             {"reasoningEffort", "high"},
                                             {"cwd", *m.params["cwd"]}}),
                          {}};
        }
        if (m.method == "turn/start") return Answer{json(R"({"turn":{"id":"u1","status":"inProgress"}})"), {}};
        if (m.method == "model/list") {
            if (!modelList) return Answer{{}, std::pair<std::int64_t, std::string>{-1, "no models"}};
            return Answer{*modelList, {}};
        }
        if (m.method == "thread/resume") {
            return Answer{JSONValue::object({{"thread", JSONValue::object({{"id", *m.params["threadId"]}})}}), {}};
        }
        return Answer{JSONValue::Object{}, {}};
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    template <class T>
    Failure refusal(asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const std::exception& e) {
            return {e.what()};
        }
        return {"<no refusal>"};
    }
    void settle() { testsupport::settle(io); }

    void startConnector() {
        server = CodexAppServer::create(io.get_executor(), launcher, CodexAppServer::Configuration{.clientVersion = "1.0.5"},
                                        clock);
        connector = CodexConnector::create(
            io.get_executor(), server, store, clock, [this](const CodexConnector::Status& s) { statuses.push_back(s); },
            [] { return std::optional<AgentToolsConfiguration>(); }, tokens, sharedDesktop);
        run(connector->start());
        run(server->awaitReady());
        settle();
    }
    ScriptedProcess& process() { return launcher->last(); }
    // One line; line breaks in the test's text are only layout.
    void say(std::string line) {
        std::erase(line, '\n');
        process().say(line);
        settle();
    }
    std::optional<TaskRecord> task(const std::string& id) { return store->taskNow(id); }
    std::string startTask(const std::string& prompt = "fix  the\nbug", ImageFiles images = {}) {
        auto outcome = run(connector->startTaskWithModel("/work/project ", prompt, std::move(images), {}));
        EXPECT_TRUE(outcome.retainsLiveOwnership);
        EXPECT_TRUE(outcome.runsUnderWendro);
        settle();
        return outcome.taskId;
    }
    void turnStarted(const std::string& thread, const std::string& turn = "u1") {
        say(R"({"method":"turn/started","params":{"threadId":")" + thread + R"(","turn":{"id":")" + turn + R"("}}})");
    }
};

TEST_F(CodexConnectorTest, AStartedTaskStreamsItsAnswerAndIsGivenUpWhenItsTurnEnds) {
    startConnector();
    const std::string id = startTask();
    EXPECT_EQ(id, "codex:th1");
    EXPECT_EQ(process().requests("thread/start").at(0).params.serialized(), R"({"cwd":"/work/project"})");
    EXPECT_EQ(process().requests("turn/start").at(0).params.serialized(),
              R"({"input":[{"text":"fix  the\nbug","text_elements":[],"type":"text"}],"threadId":"th1"})");
    auto record = task(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, "fix the bug");
    EXPECT_EQ(record->projectName, "project");
    EXPECT_EQ(record->status, TaskStatus::running);
    EXPECT_EQ(record->origin, TaskOrigin::watch);
    EXPECT_EQ(record->model, "gpt-x");
    EXPECT_EQ(record->effort, "high");
    EXPECT_TRUE(store->hasLiveOwner(id));
    EXPECT_EQ(connector->status().liveTaskCount, 1);

    turnStarted("th1");
    say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m1","delta":"Hel"}})");
    say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m1","delta":"lo"}})");
    EXPECT_EQ(task(id)->lastMessage, "Hello");
    say(R"({"method":"item/completed","params":{"threadId":"th1","item":{"id":"m1","type":"agentMessage","text":"Hello there","phase":"final_answer"}}})");
    say(R"({"method":"item/completed","params":{"threadId":"th1","item":{"id":"m2","type":"agentMessage","text":"later commentary"}}})");
    say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m3","delta":"more"}})");
    EXPECT_EQ(task(id)->lastMessage, "Hello there") << "the final answer stays";

    say(R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}})");
    EXPECT_EQ(task(id)->status, TaskStatus::completed);
    EXPECT_FALSE(store->hasLiveOwner(id));
    EXPECT_EQ(connector->status().liveTaskCount, 0);
    EXPECT_FALSE(run(server->threadState("th1"))->controlled) << "the app-server stops resuming it";
}

TEST_F(CodexConnectorTest, StartRefusalsAndTheImageOnlyTitle) {
    startConnector();
    EXPECT_EQ(refusal(connector->startTask(" ", "x", {})).message, "startTask 没有给项目目录");
    EXPECT_EQ(refusal(connector->startTask("/p", " \n", {})).message, "startTask 的 prompt 是空的");
    const std::string id = startTask("", {"/tmp/a.png"});
    EXPECT_EQ(task(id)->title, "图片");
    EXPECT_EQ(process().requests("turn/start").at(0).params["input"]->serialized(),
              R"([{"path":"/tmp/a.png","type":"localImage"}])");
    EXPECT_EQ(refusal(connector->followUp("codex:", "x", {})).message, "不是 Codex 的任务 id：codex:");
    EXPECT_EQ(refusal(connector->followUp("codex:a:b", "x", {})).message, "不是 Codex 的任务 id：codex:a:b");
}

TEST_F(CodexConnectorTest, ApprovalsReachThePhoneAndItsAnswerGoesBack) {
    startConnector();
    const std::string id = startTask();
    turnStarted("th1");
    say(R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th1","turnId":"u1",
        "itemId":"c1","reason":"The task asks for this command.","command":"/bin/bash -lc 'touch made.txt'","cwd":"/work/project"}})");
    auto record = task(id);
    ASSERT_TRUE(record->pendingRequest);
    EXPECT_EQ(record->status, TaskStatus::waitingApproval);
    EXPECT_EQ(record->pendingRequest->id, "#0");
    EXPECT_EQ(record->pendingRequest->kind, PendingRequest::Kind::command);
    EXPECT_EQ(record->pendingRequest->summary, "执行命令：/bin/bash -lc 'touch made.txt'");
    EXPECT_EQ(record->pendingRequest->detail, "The task asks for this command.\n工作目录：/work/project");

    EXPECT_EQ(refusal(connector->answerApproval("codex:other", "#0", ApprovalDecision::allow)).message,
              "审批请求 #0 属于另一个任务，不是 codex:other");
    auto outcome = run(connector->answerApprovalWithAnswers(id, "#0", ApprovalDecision::allow, std::nullopt));
    EXPECT_EQ(outcome, (ConnectorOutcome{.taskId = id, .retainsLiveOwnership = true, .runsUnderWendro = true}));
    ASSERT_EQ(process().answers().size(), 1u);
    EXPECT_EQ(process().answers()[0].result.serialized(), R"({"decision":"accept"})");
    EXPECT_EQ(task(id)->status, TaskStatus::running);
    EXPECT_FALSE(task(id)->pendingRequest);
    EXPECT_EQ(refusal(connector->answerApproval(id, "#0", ApprovalDecision::deny)).message,
              "审批请求 #0 已失效：所属轮次已经结束，或者它已经被回答过了");

    say(R"({"id":"q","method":"item/tool/requestUserInput","params":{"threadId":"th1","questions":[
        {"id":"q1","header":"Pick","question":"Which one?","options":[{"label":"A"},{"label":"B","description":"b"}]},
        {"id":"q2","question":"Why?"}]}})");
    record = task(id);
    EXPECT_EQ(record->status, TaskStatus::waitingInput);
    EXPECT_EQ(record->pendingRequest->summary, "Pick");
    EXPECT_EQ(record->pendingRequest->detail, "可选项：A、B\n还有 1 个问题");
    EXPECT_EQ(record->pendingRequest->questions->size(), 2u);
    run(connector->followUp(id, "  the first  ", {}));
    EXPECT_EQ(process().answers().back().result.serialized(),
              R"({"answers":{"q1":{"answers":["the first"]},"q2":{"answers":["the first"]}}})");
    EXPECT_EQ(process().requests("turn/start").size(), 1u) << "an answered question starts no turn";
    EXPECT_EQ(task(id)->status, TaskStatus::running);
}

TEST_F(CodexConnectorTest, RequestsNoLiveTaskOwnsAreDeclined) {
    startConnector();
    const std::string id = startTask();
    say(R"({"id":5,"method":"item/fileChange/requestApproval","params":{"turnId":"u1"}})");
    say(R"({"id":6,"method":"item/commandExecution/requestApproval","params":{"threadId":"stranger"}})");
    say(R"({"id":7,"method":"mcpServer/elicitation/request","params":{"threadId":"th1"}})");
    say(R"({"id":8,"method":"item/unknown","params":{"threadId":"th1"}})");
    auto answers = process().answers();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].result.serialized(), R"({"decision":"decline"})");
    EXPECT_EQ(answers[1].result.serialized(), R"({"decision":"decline"})");
    EXPECT_EQ(answers[2].result.serialized(), R"({"_meta":null,"action":"decline","content":null})");
    EXPECT_EQ(answers[3].form, CodexIncomingMessage::Form::failure);
    EXPECT_EQ(answers[3].code, -32601);
    EXPECT_EQ(answers[3].message, "Wendro 不实现 item/unknown");
    EXPECT_FALSE(task(id)->pendingRequest);
}

TEST_F(CodexConnectorTest, AThreadlessRequestIsAnsweredOnlyThroughItsOwnTask) {
    sharedDesktop = true;  // the request then stays pending for the desktop app
    startConnector();
    startTask();
    startTask();
    say(R"({"id":9,"method":"item/permissions/requestApproval","params":{"permissions":{"network":{"enabled":true}}}})");
    ASSERT_TRUE(run(server->serverRequest("#9")));
    EXPECT_EQ(refusal(connector->answerApproval("codex:th2", "#9", ApprovalDecision::allow)).message,
              "审批请求 #9 属于另一个任务，不是 codex:th2");
}

TEST_F(CodexConnectorTest, InterruptNeedsARunningTurn) {
    startConnector();
    const std::string id = startTask();
    EXPECT_EQ(refusal(connector->interrupt(id)).message, "Codex 线程 th1 上没有本机在驱动的轮次，无法中断");
    turnStarted("th1", "u7");
    auto outcome = run(connector->interrupt(id));
    EXPECT_TRUE(outcome.retainsLiveOwnership);
    EXPECT_EQ(process().requests("turn/interrupt").at(0).params.serialized(), R"({"threadId":"th1","turnId":"u7"})");
    EXPECT_EQ(refusal(connector->deleteDesktopSession(id)).message, "会话还在进行中，等它停下来再删除");
    say(R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u7","status":"interrupted"}}})");
    EXPECT_EQ(task(id)->status, TaskStatus::interrupted);
    run(connector->deleteDesktopSession(id));
    EXPECT_EQ(process().requests("thread/delete").size(), 1u);
    EXPECT_TRUE(run(connector->orderedThreadIDs()).empty());
}

TEST_F(CodexConnectorTest, FailedTurnsCarryTheirDiagnosis) {
    startConnector();
    struct Case {
        const char* info;
        std::optional<FailureDiagnosis> diagnosis;
    };
    for (const Case& c : {Case{"unauthorized", FailureDiagnosis::signInExpired()},
                          Case{"rateLimitExceeded", FailureDiagnosis::usageLimit(std::nullopt)}, Case{"other", std::nullopt}}) {
        const std::string id = startTask();
        const std::string thread = id.substr(6);
        turnStarted(thread);
        const std::string message(600, 'e');
        say(R"({"method":"turn/completed","params":{"threadId":")" + thread +
            R"(","turn":{"id":"u1","status":"failed","error":{"message":")" + message + R"(","codexErrorInfo":")" + c.info +
            R"("}}}})");
        auto record = task(id);
        EXPECT_EQ(record->status, TaskStatus::failed);
        EXPECT_EQ(record->diagnosis, c.diagnosis) << c.info;
        EXPECT_EQ(record->lastMessage, std::string(500, 'e'));
    }
}

TEST_F(CodexConnectorTest, AnExitReleasesEveryTaskAndTheNextFollowUpResumesTheThread) {
    startConnector();
    const std::string id = startTask();
    turnStarted("th1");
    process().end(CodexProcessExit{1, "fatal:\n  out of\tmemory"});
    settle();
    EXPECT_FALSE(store->hasLiveOwner(id));
    auto status = connector->status();
    EXPECT_EQ(status.phase, CodexConnector::Status::Phase::restarting);
    EXPECT_EQ(status.liveTaskCount, 0);
    EXPECT_EQ(CodexConnector::statusText(status), "app-server：已退出，3 秒后重启（fatal: out of memory）");
    clock.advance(std::chrono::seconds(3));
    settle();
    run(server->awaitReady());
    settle();
    EXPECT_EQ(connector->status().phase, CodexConnector::Status::Phase::ready);

    auto& second = process();
    EXPECT_EQ(second.requests("thread/resume").size(), 1u) << "the app-server resumed the running thread";
    run(connector->followUp("th1", "again", {}));
    ASSERT_EQ(second.requests("thread/resume").size(), 2u) << "the connector loads it into the new generation";
    EXPECT_EQ(second.requests("thread/resume")[1].params.serialized(), R"({"threadId":"th1"})");
    run(connector->followUp(id, "and again", {}));
    EXPECT_EQ(second.requests("thread/resume").size(), 2u) << "loaded in this generation";
    EXPECT_EQ(second.requests("turn/start").size(), 2u);
    EXPECT_TRUE(store->hasLiveOwner(id));
}

TEST_F(CodexConnectorTest, AFollowUpAdoptsAThreadTheStoreKnows) {
    startConnector();
    const std::string id = startTask("the original prompt");
    const std::string startedAt = task(id)->startedAt;
    run(connector->stop());
    EXPECT_TRUE(run(connector->orderedThreadIDs()).empty());
    clock.advance(std::chrono::hours(1));
    run(connector->start());
    run(server->awaitReady());
    run(connector->followUp(id, "more", {}));
    auto record = task(id);
    EXPECT_EQ(record->title, "the original prompt");
    EXPECT_EQ(record->origin, TaskOrigin::watch);
    EXPECT_EQ(record->startedAt, startedAt);
    EXPECT_EQ(record->projectPath, "/work/project");
}

TEST_F(CodexConnectorTest, TheModelListIsOfferedAndChecked) {
    modelList = json(R"({"data":[
        {"id":"gpt-a","displayName":"GPT A","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],"defaultReasoningEffort":"low"},
        {"id":"secret","hidden":true},
        {"id":"gpt-b","supportedReasoningEfforts":[{"nothing":1}]},
        {"displayName":"no id"}]})");
    startConnector();
    auto models = registry->models(ConnectorKind::codex);
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0].efforts, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ((*models)[1].displayName, "gpt-b");
    EXPECT_EQ(refusal(connector->startTaskWithModel("/p", "x", {}, {.model = "gpt-z"})).message, "Codex 没有「gpt-z」这个模型");
    EXPECT_EQ(refusal(connector->startTaskWithModel("/p", "x", {}, {.effort = "max"})).message,
              "GPT A 不支持「max」这档思考强度")
        << "an effort alone is checked against the first model";
    EXPECT_EQ(refusal(connector->startTaskWithModel("/p", "x", {}, {.model = "gpt-b", .effort = "low"})).message,
              "gpt-b 不支持「low」这档思考强度");
    const std::string id =
        "codex:" + run(connector->startTaskWithModel("/p", "x", {}, {.model = "gpt-a", .effort = "high"})).taskId.substr(6);
    EXPECT_EQ(process().requests("turn/start").back().params["model"]->serialized(), R"("gpt-a")");
    EXPECT_EQ(task(id)->model, "gpt-a");
}

TEST_F(CodexConnectorTest, TheEventLoopFollowsTheServerAgainWhenItsStreamEnds) {
    startConnector();
    const std::string id = startTask();
    auto stolen = run(server->events());  // ends the connector's stream
    settle();
    stolen.reset();
    settle();
    turnStarted("th1");
    say(R"({"method":"item/completed","params":{"threadId":"th1","item":{"id":"m","type":"agentMessage","text":"still heard"}}})");
    EXPECT_EQ(task(id)->lastMessage, "still heard");
}

TEST_F(CodexConnectorTest, ADeletedThreadIsForgottenWithItsBuffers) {
    startConnector();
    const std::string id = startTask();
    say(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","itemId":"m1","delta":"partial"}})");
    say(R"({"method":"thread/deleted","params":{"threadId":"th1"}})");
    EXPECT_TRUE(run(connector->orderedThreadIDs()).empty());
    EXPECT_FALSE(task(id)) << "the store hides it";
    EXPECT_TRUE(store->hidden.contains(id));
}

TEST_F(CodexConnectorTest, HandoffIsRefusedWhileATaskIsDriven) {
    startConnector();
    const std::string id = startTask();
    EXPECT_FALSE(run(connector->requestDesktopHandoff()));
    say(R"({"method":"turn/completed","params":{"threadId":"th1","turn":{"id":"u1","status":"completed"}}})");
    EXPECT_TRUE(run(connector->requestDesktopHandoff()));
    EXPECT_EQ(refusal(connector->followUp(id, "x", {})).message, "Codex 桌面正在连接，请稍后重试");
    run(connector->archiveOnProjectRemoval(id));
    EXPECT_TRUE(process().requests("thread/archive").empty());
    run(connector->cancelDesktopHandoff());
    run(connector->archiveOnProjectRemoval(id));
    EXPECT_EQ(process().requests("thread/archive").size(), 1u);
}

TEST(CodexConnectorParts, StatusTextsAndExitDetails) {
    using S = CodexConnector::Status;
    EXPECT_EQ(CodexConnector::statusText(S{}), "app-server：未运行");
    EXPECT_EQ(CodexConnector::statusText(S{.phase = S::Phase::starting}), "app-server：正在启动…");
    EXPECT_EQ(CodexConnector::statusText(S{.phase = S::Phase::ready, .liveTaskCount = 2}),
              "app-server：运行中 · 正在驱动 2 个任务");
    EXPECT_EQ(CodexConnector::statusText(S{.phase = S::Phase::ready}), "app-server：运行中");
    EXPECT_EQ(CodexConnector::statusText(S{.phase = S::Phase::restarting, .restartAfter = 0.5}),
              "app-server：已退出，0.5 秒后重启");
    EXPECT_EQ(CodexConnector::statusText(S{.phase = S::Phase::restarting, .restartAfter = 2.5, .detail = "x"}),
              "app-server：已退出，3 秒后重启（x）");
    EXPECT_EQ(CodexConnector::exitDetail(1, std::string(200, 'r'))->size(), 120u);
    EXPECT_EQ(CodexConnector::exitDetail(1, " \n"), "退出码 1");
    EXPECT_EQ(CodexConnector::exitDetail(0, std::nullopt), std::nullopt);
    EXPECT_EQ(CodexConnector::titleOfPrompt(std::string(100, 'w')).size(), 80u);
}

TEST(CodexConnectorParts, PendingRequestsOfFileChangesAndQuestions) {
    auto request = CodexServerRequest::make(CodexRequestID::text("f"), "item/fileChange/requestApproval",
                                            json(R"({"threadId":"t","reason":"edit"})"),
                                            {{"/p/a.txt", "add", "+a"}, {"/p/b/c.txt", "update", "-b"}, {"/d", "delete", ""}});
    auto pending = CodexConnector::makePendingRequest(request);
    EXPECT_EQ(pending.id, "$f");
    EXPECT_EQ(pending.summary, "修改 3 个文件：a.txt、c.txt、d");
    EXPECT_EQ(pending.detail, "--- /p/a.txt (add)\n+a\n--- /p/b/c.txt (update)\n-b\n--- /d (delete)");

    JSONValue::Array questions;
    for (int i = 0; i < 10; ++i) questions.push_back(JSONValue::object({{"id", "q" + std::to_string(i)}, {"question", "?"}}));
    questions[0] = json(R"({"id":" ","question":"blank id"})");
    JSONValue::Array options;
    for (int i = 0; i < 20; ++i) options.push_back(JSONValue::object({{"label", "o" + std::to_string(i)}}));
    questions[1] = JSONValue::object(
        {{"id", "q1"}, {"question", " "}, {"header", "From header"}, {"options", JSONValue(options)}});
    auto list = CodexConnector::pendingQuestions(JSONValue(questions));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 7u) << "the first 8, less the malformed one";
    EXPECT_EQ((*list)[0].question, "From header");
    EXPECT_EQ((*list)[0].header, "From header");
    EXPECT_EQ((*list)[0].options.size(), 16u);
    EXPECT_EQ(CodexConnector::pendingQuestions(json("[]")), std::nullopt);
}

}  // namespace
}  // namespace wendro
