#include "WendroConnectors/Hermes/HermesConnector.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/ConnectorFailure.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"
#include "WendroConnectors/Hermes/HermesMessageReader.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/TurnRunFixture.hpp"

#include "Support/CountedRuns.hpp"
#include "Support/Files.hpp"
#include "Support/RecordingConnectorStore.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace wendro {
namespace {

using json = nlohmann::json;
using testsupport::runAwaitable;
using testsupport::runUntil;

std::string fakeHermes() { return std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes"; }

// A connector on a real task store, running the stand-in hermes of tests/fixtures through the
// real subprocess launcher; the stand-in keeps its sessions in the temporary home's state.db.
struct HermesFixture : testsupport::TurnRunFixture {
    HermesFixture() : TurnRunFixture("wendro-hermes", fakeHermes()) {}
    std::shared_ptr<HermesConnector> connector;

    void SetUp() override {
        std::filesystem::create_directories(project);
        std::filesystem::create_directories(home);
    }
    void TearDown() override {
        if (connector) runAwaitable(io, connector->terminateRuns());
        release(connector);
    }
    void make() {
        HermesConnector::Dependencies d;
        prepare(d, systemTime);
        d.paths = [this] { return HermesPaths(home + "/.hermes"); };
        d.homeDirectory = home;
        d.environment = std::map<std::string, std::string>{
            {"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"FAKE_HERMES_RECORD", recordFile}};
        connector = HermesConnector::create(io.get_executor(), std::move(d));
    }
    bool waitRuns(int count) {
        return runUntil(io, [&] { return finishedRuns >= count; });
    }
};

TEST_F(HermesFixture, APhoneTaskRunsHermesOnceAndAFollowUpResumesIt) {
    make();
    auto started = runAwaitable(io, connector->startTask(project, "say\n\n   hi", {}));
    EXPECT_TRUE(started.runsUnderWendro);
    EXPECT_FALSE(started.taskId.starts_with("hermes:")) << "the bare id; the dispatcher qualifies it";
    const std::string id = "hermes:" + started.taskId;
    ASSERT_TRUE(waitRuns(1));
    TaskRecord done = *task(id);
    EXPECT_EQ(done.status, TaskStatus::completed);
    EXPECT_EQ(done.lastMessage, "Echo: say\n\n   hi");
    EXPECT_EQ(done.title, "say hi");
    EXPECT_EQ(done.origin, TaskOrigin::watch);
    EXPECT_EQ(done.projectName, "project");

    auto next = runAwaitable(io, connector->followUp(id, "-rf /", {}));
    EXPECT_EQ(next.taskId, started.taskId);
    ASSERT_TRUE(waitRuns(2));
    EXPECT_EQ(task(id)->lastMessage, "Echo: -rf /");
    auto recorded = runs();
    ASSERT_EQ(recorded.size(), 2u);
    // The prompts went on standard input: the command line that every user sees holds none.
    EXPECT_EQ(recorded[0]["argv"], json({"chat", "--query-file", "-", "--format", "stream-json", "--in", project}));
    EXPECT_EQ(recorded[0]["query"], "say\n\n   hi");
    EXPECT_EQ(recorded[1]["argv"],
              json({"chat", "--query-file", "-", "--format", "stream-json", "--in", project, "--resume", started.taskId}));
    EXPECT_EQ(recorded[1]["query"], "-rf /");
    EXPECT_EQ(recorded[0]["cwd"], project);
    EXPECT_TRUE(recorded[0]["env"].empty()) << "without the tool service nothing is added";

    // The transcript comes from the state database the run wrote.
    HermesMessageReader reader([this] { return HermesPaths(home + "/.hermes"); });
    auto transcript = runAwaitable(io, reader.transcript(id, 40));
    std::vector<std::string> texts;
    for (const auto& entry : transcript.entries) texts.push_back(entry.message.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"say\n\n   hi", "terminal: ls -la", "Echo: say\n\n   hi", "-rf /",
                                               "terminal: ls -la", "Echo: -rf /"}));
}

TEST_F(HermesFixture, LaunchFailuresLeaveNothingBehind) {
    make();
    EXPECT_EQ(failureOf(connector->startTask(project, "exit-early", {})), "hermes 退出了，没有拿到 session id：no credentials");
    EXPECT_EQ(failureOf(connector->startTask(project, "hi", {"/tmp/x.png"})), "这个 Agent 暂不支持发图");
    EXPECT_EQ(failureOf(connector->startTask(project + "/gone", "hi", {})), "项目目录不存在：" + project + "/gone");
    executable.reset();
    try {
        runAwaitable(io, connector->startTask(project, "hi", {}));
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "本机没找到 hermes 可执行文件");
        EXPECT_EQ(error.diagnosis(), FailureDiagnosis::agentNotInstalled());
    }
    EXPECT_TRUE(store->visibleTasks().empty());
    EXPECT_EQ(runAwaitable(io, connector->runCount()), 0u);
    EXPECT_EQ(failureOf(connector->followUp("hermes:-x", "hi", {})), "任务 id 不合法：hermes:-x");
    EXPECT_EQ(failureOf(connector->followUp("hermes:unknown", "hi", {})), "找不到这个 Hermes 会话的项目目录");
    EXPECT_EQ(failureOf(connector->answerApproval("hermes:a", "r", ApprovalDecision::allow)),
              "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode 处理，请在电脑上操作");
}

TEST_F(HermesFixture, InterruptsFailuresAndComputerSessions) {
    make();
    auto waiting = runAwaitable(io, connector->startTask(project, "wait", {}));
    const std::string id = "hermes:" + waiting.taskId;
    EXPECT_TRUE(waiting.retainsLiveOwnership);
    EXPECT_EQ(failureOf(connector->followUp(id, "more", {})), "这个会话还在跑，等这一轮结束再续聊");
    EXPECT_EQ(runAwaitable(io, connector->interrupt(id)), (ConnectorOutcome{id, true, true}));
    ASSERT_TRUE(waitRuns(1));
    EXPECT_EQ(task(id)->status, TaskStatus::interrupted);
    EXPECT_EQ(task(id)->lastMessage, "stopped");
    EXPECT_EQ(failureOf(connector->interrupt(id)), "这个会话是在电脑上启动的，只能在电脑上中断");

    auto failing = runAwaitable(io, connector->startTask(project, "fail", {}));
    ASSERT_TRUE(waitRuns(2));
    EXPECT_EQ(task("hermes:" + failing.taskId)->status, TaskStatus::failed);
    EXPECT_EQ(task("hermes:" + failing.taskId)->lastMessage, "quota");

    // A session the store shows running at the computer is left alone; once stopped, continued,
    // and it keeps its origin.
    TaskRecord desktop = *task(id);
    desktop.status = TaskStatus::running;
    desktop.origin = TaskOrigin::desktop;
    store->upsert(desktop, true);
    EXPECT_EQ(failureOf(connector->followUp(id, "more", {})), "这个会话正在电脑上运行，等它停下再续聊");
}

// The end returns once every run's process has been reaped, its output read to the end and its
// end recorded.
TEST_F(HermesFixture, TerminatingTheRunsReturnsOnceTheirProcessesAreGone) {
    make();
    const std::string first = "hermes:" + runAwaitable(io, connector->startTask(project, "wait", {})).taskId;
    const std::string second = "hermes:" + runAwaitable(io, connector->startTask(project, "wait more", {})).taskId;
    ASSERT_EQ(launcher->pids.size(), 2u);
    runAwaitable(io, connector->terminateRuns());
    for (const pid_t pid : launcher->pids) EXPECT_EQ(::kill(pid, 0), -1) << pid << " ended and reaped before the end returned";
    EXPECT_TRUE(launcher->allEnded());
    EXPECT_EQ(finishedRuns, 2);
    EXPECT_EQ(runAwaitable(io, connector->runCount()), 0u);
    for (const std::string& id : {first, second}) EXPECT_NE(task(id)->status, TaskStatus::running) << id;
}

TEST_F(HermesFixture, AFollowUpReportingANewSessionMakesASecondTask) {
    make();
    auto first = runAwaitable(io, connector->startTask(project, "hello", {}));
    ASSERT_TRUE(waitRuns(1));
    auto second = runAwaitable(io, connector->followUp("hermes:" + first.taskId, "new-id", {}));
    EXPECT_NE(second.taskId, first.taskId);
    ASSERT_TRUE(waitRuns(2));
    EXPECT_EQ(task("hermes:" + second.taskId)->origin, TaskOrigin::watch);
    EXPECT_EQ(task("hermes:" + second.taskId)->title, "new-id");
    EXPECT_EQ(task("hermes:" + first.taskId)->status, TaskStatus::completed);
}

TEST_F(HermesFixture, TheToolServiceTravelsInTheEnvironment) {
    const std::string cli = (dir.path() / "wendro").string();
    testsupport::writeFile(cli, "#!/bin/sh\n", 0700);
    tools = AgentToolsConfiguration{cli, "http://127.0.0.1:1"};
    make();
    auto started = runAwaitable(io, connector->startTask(project, "hi", {}));
    ASSERT_TRUE(waitRuns(1));
    const json env = runs()[0]["env"];
    EXPECT_EQ(env["WENDRO_CLI"], cli);
    const AgentToolsInjection injection{*tools, "t"};
    EXPECT_EQ(env["HERMES_EPHEMERAL_SYSTEM_PROMPT"], injection.cliInstructions());
    EXPECT_EQ(tokens->taskId(env["WENDRO_TASK_TOKEN"]), "hermes:" + started.taskId);
}

TEST_F(HermesFixture, AModelChoiceIsRefusedBeforeAnythingRuns) {
    make();
    EXPECT_EQ(failureOf(connector->startTaskWithModel(project, "hi", {}, ModelSelection{"", std::nullopt})),
              "这个 agent 不能从手机选模型");
    EXPECT_EQ(failureOf(connector->followUpWithModel("hermes:s1", "hi", {}, ModelSelection{std::nullopt, "high"})),
              "这个 agent 不能从手机换模型");
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(store->visibleTasks().empty());
    // Without a choice it is the plain start.
    auto started = runAwaitable(io, connector->startTaskWithModel(project, "hi", {}, ModelSelection{}));
    EXPECT_TRUE(started.runsUnderWendro);
    ASSERT_TRUE(waitRuns(1));
    EXPECT_EQ(runs().size(), 1u);
}

// Stands in for hermes inside the test: each launch reports the next session id at once; a run
// either ends at once (before its registration is through) or keeps going.
struct InstantHermes final : HermesProcessLauncher {
    struct Handle final : HermesRunningProcess {
        void interrupt() override {}
        void terminate() override {}
    };
    int next = 0;
    bool endAtOnce = true;
    std::shared_ptr<HermesRunningProcess> launch(const HermesLaunchRequest&, Output output, Exit exit) override {
        char id[16];
        std::snprintf(id, sizeof id, "s%03d", next++);
        output(R"({"type":"system","subtype":"init","session_id":")" + std::string(id) + "\"}\n");
        if (endAtOnce) {
            output(R"({"type":"result","text":"done"})"
                   "\n");
            exit({});
        }
        return std::make_shared<Handle>();
    }
};

TEST(HermesConnectorPruning, IdleSessionsGoOldestFirstAndRunningOnesStay) {
    testsupport::TempFolder dir("wendro-hermes-prune");
    boost::asio::io_context io;
    ManualClock clock;
    auto registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    auto store = std::make_shared<testsupport::RecordingConnectorStore>(io.get_executor(), registry);
    auto launcher = std::make_shared<InstantHermes>();
    auto pool = std::make_shared<BlockingPool>(1);
    HermesConnector::Dependencies d;
    d.store = store;
    d.binary = [] { return std::optional<std::string>(fakeHermes()); };  // its help lists --query-file
    d.launcher = launcher;
    d.directoryProbe = DirectoryProbe(5.0, dir.path().string(), systemClock());
    d.clock = &clock;
    d.tools = [] { return std::optional<AgentToolsConfiguration>(); };
    d.registry = std::make_shared<TaskContextRegistry>();
    d.pool = pool;
    auto connector = HermesConnector::create(io.get_executor(), std::move(d));
    const std::string project = dir.path().string();

    // 150 runs that end before their registration is through: idle, not owned by the host.
    for (int i = 0; i < 150; ++i) {
        clock.setNow(clock.now() + std::chrono::seconds(1));
        auto outcome = runAwaitable(io, connector->startTask(project, "p", {}));
        EXPECT_FALSE(outcome.retainsLiveOwnership);
    }
    ASSERT_TRUE(runUntil(io, [&] {
        auto first = store->taskNow("hermes:s000");
        return first && first->status == TaskStatus::completed;
    }));
    EXPECT_EQ(store->taskNow("hermes:s000")->lastMessage, "done");
    launcher->endAtOnce = false;
    for (int i = 0; i < 51; ++i) {
        clock.setNow(clock.now() + std::chrono::seconds(1));
        EXPECT_TRUE(runAwaitable(io, connector->startTask(project, "p", {})).retainsLiveOwnership);
    }
    auto sessions = runAwaitable(io, connector->sessionsSnapshot());
    EXPECT_EQ(sessions.size(), HermesConnector::maxSessions);
    EXPECT_FALSE(sessions.count("s000")) << "the oldest idle session went";
    EXPECT_TRUE(sessions.count("s001"));
    EXPECT_TRUE(sessions.count("s200"));
    EXPECT_EQ(runAwaitable(io, connector->runCount()), 51u);
    connector.reset();
    pool->join();
}

TEST(HermesConnectorRules, TitlesAndArguments) {
    EXPECT_EQ(HermesConnector::makeTitle(" \n ", "/work/app"), "app");
    EXPECT_EQ(HermesConnector::makeTitle(" \n ", "/"), "Hermes 会话");
    EXPECT_EQ(HermesConnector::makeTitle(std::string(100, 'x'), "/p"), std::string(80, 'x'));
    EXPECT_EQ(
        HermesConnector::arguments("/p", "s1"),
        (std::vector<std::string>{"chat", "--query-file", "-", "--format", "stream-json", "--in", "/p", "--resume", "s1"}));
    EXPECT_TRUE(HermesConnector::environment(std::nullopt).empty());
}

// What `chat --help` of the installed program says: the stand-in as a current and as an older
// Hermes; no answer from a program that is not there or prints no help.
TEST(HermesConnectorRules, TheProbeReadsWhetherHermesTakesAQueryFile) {
    const AgentBinary::Environment current{{"PATH", "/usr/bin:/bin"}};
    AgentBinary::Environment older = current;
    older["FAKE_HERMES_WITHOUT_QUERY_FILE"] = "1";
    EXPECT_EQ(HermesConnector::probeQueryFile(fakeHermes(), current), true);
    EXPECT_EQ(HermesConnector::probeQueryFile(fakeHermes(), older), false);
    EXPECT_EQ(HermesConnector::probeQueryFile("/nonexistent/hermes", current), std::nullopt);
    EXPECT_EQ(HermesConnector::probeQueryFile("/bin/false", current), std::nullopt);
}

}  // namespace
}  // namespace wendro
