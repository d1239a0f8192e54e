#include "WendroConnectors/Pi/PiConnector.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/ConnectorFailure.hpp"
#include "WendroConnectorKit/StoreTestSupport.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiSessionSource.hpp"
#include "WendroConnectors/Pi/PiTestSupport.hpp"
#include "WendroConnectors/TurnRunFixture.hpp"

#include "Support/CountedRuns.hpp"
#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"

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

// A connector on a real task store whose pi is the scripted one (or the real one), started through
// the real subprocess launcher.
struct PiFixture : testsupport::TurnRunFixture {
    PiFixture() : TurnRunFixture("wendro-pi", pitest::scriptedPi()) {}
    // The store's and the connector's clock; the real pi's test stops it (see there).
    Clock* clock = &systemTime;
    std::shared_ptr<PiConnector> connector;
    std::map<std::string, std::string> environment;

    void SetUp() override {
        std::filesystem::create_directories(project);
        std::filesystem::create_directories(home + "/.pi/agent/sessions");
        environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home}, {"SCRIPTED_PI_RECORD", recordFile}};
        for (const auto& [key, value] : pitest::piOfflineEnvironment()) environment[key] = value;
    }
    void TearDown() override {
        if (connector) runAwaitable(io, connector->stopAll());
        // What still sleeps on the still clock wakes, so nothing is left suspended when it goes.
        for (int i = 0; i < 20 && stillTime.advanceToNextDeadline(); ++i) testsupport::settle(io);
        release(connector);
    }

    void make() {
        PiConnector::Dependencies d;
        prepare(d, *clock);
        d.paths = [this] { return PiPaths(home + "/.pi/agent"); };
        d.environment = environment;
        connector = PiConnector::create(io.get_executor(), std::move(d));
    }

    bool waitStatus(const std::string& id, TaskStatus status,
                    std::chrono::steady_clock::duration limit = testsupport::defaultLimit) {
        return runUntil(
            io, [&] { return task(id) && task(id)->status == status; }, limit);
    }
    // A session file of pi's own form for `id`, working in `cwd`.
    std::string writeSession(const std::string& id, const std::string& cwd) {
        const std::string folder = home + "/.pi/agent/sessions/--somewhere--";
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/2026-01-01T00-00-00-000Z_" + id + ".jsonl";
        storetest::writeFile(path, R"({"type":"session","version":3,"id":")" + id +
                                       R"(","timestamp":"2026-01-01T00:00:00.000Z","cwd":")" + cwd + "\"}\n");
        return path;
    }
};

TEST_F(PiFixture, APhoneTaskRunsOnePiProcessAndEndsWithItsAnswer) {
    make();
    auto started = runAwaitable(io, connector->startTask(project, "say\n hi  ", {}));
    ASSERT_TRUE(started.taskId.starts_with("pi:")) << started.taskId;
    EXPECT_TRUE(started.runsUnderWendro);
    ASSERT_TRUE(waitStatus(started.taskId, TaskStatus::completed));
    const TaskRecord done = *task(started.taskId);
    EXPECT_EQ(done.lastMessage, "Echo: say\n hi");
    EXPECT_EQ(done.title, "say hi");
    EXPECT_EQ(done.origin, TaskOrigin::watch);
    EXPECT_EQ(done.projectName, "project");
    EXPECT_TRUE(done.controllable);
    EXPECT_TRUE(runUntil(io, [&] { return finishedRuns == 1; }));
    EXPECT_EQ(runAwaitable(io, connector->launchCount()), 0u);

    auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["argv"], json({"--mode", "json"}));
    EXPECT_EQ(recorded[0]["stdin"], "say\n hi  ") << "the prompt goes on standard input, off the command line";
    EXPECT_EQ(recorded[0]["cwd"], project);
    EXPECT_TRUE(recorded[0]["env"].empty()) << "no tool service, no tool variables";
}

TEST_F(PiFixture, ARunThatNeverNamesItsSessionCreatesNoTask) {
    make();
    EXPECT_EQ(failureOf(connector->startTask(project, "exit-3", {})), "pi 退出了，没有拿到会话 id（退出码 3）");
    EXPECT_EQ(runAwaitable(io, connector->launchCount()), 0u);
    EXPECT_TRUE(store->visibleTasks().empty());

    executable.reset();
    EXPECT_EQ(failureOf(connector->startTask(project, "hi", {})), "本机没找到 pi 可执行文件");
    // The folder is checked first.
    EXPECT_EQ(failureOf(connector->startTask(project + "/gone", "hi", {})), "项目目录不存在：" + project + "/gone");
    EXPECT_EQ(failureOf(connector->startTask(project, "hi", {"/tmp/a.png"})), "这个 Agent 暂不支持发图");
    executable = "/nonexistent/pi";
    EXPECT_TRUE(failureOf(connector->startTask(project, "hi", {})).starts_with("起不了 pi："));
}

TEST_F(PiFixture, AnInterruptStopsTheRunAndTheTaskStaysInterrupted) {
    make();
    auto started = runAwaitable(io, connector->startTask(project, "wait", {}));
    EXPECT_TRUE(started.retainsLiveOwnership);
    EXPECT_EQ(task(started.taskId)->status, TaskStatus::running);
    EXPECT_TRUE(store->hasLiveOwner(started.taskId));
    // A follow-up while it runs is refused.
    EXPECT_EQ(failureOf(connector->followUp(started.taskId, "more", {})), "这个会话正在运行，等它这一轮结束再续聊");

    auto interrupted = runAwaitable(io, connector->interrupt(started.taskId));
    EXPECT_EQ(interrupted, (ConnectorOutcome{started.taskId, true, true}));
    EXPECT_EQ(task(started.taskId)->status, TaskStatus::interrupted);
    ASSERT_TRUE(runUntil(
        io, [&] { return finishedRuns == 1; }, std::chrono::seconds(20)));
    // The exit status 130 does not turn it into a failure.
    EXPECT_EQ(task(started.taskId)->status, TaskStatus::interrupted);
    EXPECT_TRUE(runUntil(io, [&] { return !store->hasLiveOwner(started.taskId); }));

    // Its process has ended: an interrupt now is one for the computer.
    EXPECT_EQ(failureOf(connector->interrupt(started.taskId)), "这个会话是在电脑上启动的，只能在电脑上中断");
    EXPECT_EQ(failureOf(connector->interrupt("codex:x")), "任务 id 不属于 pi：codex:x");
}

TEST_F(PiFixture, FailuresAndEarlyEndsGiveTheirFinalStatus) {
    make();
    // A failed turn with a blank text shows the error message.
    auto failed = runAwaitable(io, connector->startTask(project, "fail", {}));
    ASSERT_TRUE(waitStatus(failed.taskId, TaskStatus::failed));
    EXPECT_EQ(task(failed.taskId)->lastMessage, "the model said no");

    // "agent_settled" ends the run; the later exit status 1 changes nothing.
    auto settled = runAwaitable(io, connector->startTask(project, "settle", {}));
    ASSERT_TRUE(waitStatus(settled.taskId, TaskStatus::completed));
    EXPECT_EQ(task(settled.taskId)->lastMessage, "settled");
    ASSERT_TRUE(runUntil(io, [&] { return launcher->allEnded(); }));
    EXPECT_EQ(task(settled.taskId)->status, TaskStatus::completed);

    // A last line without a line feed still counts.
    auto quick = runAwaitable(io, connector->startTask(project, "quick-exit", {}));
    ASSERT_TRUE(waitStatus(quick.taskId, TaskStatus::completed));
    EXPECT_EQ(task(quick.taskId)->lastMessage, "last words");
}

TEST_F(PiFixture, AFollowUpRunsInTheSessionFilesFolderWithThePromptGuarded) {
    make();
    const std::string elsewhere = (dir.path() / "elsewhere").string();
    std::filesystem::create_directories(elsewhere);
    const std::string id = "0196a9f0-aaaa-7000-8000-000000000001";
    EXPECT_EQ(failureOf(connector->followUp("pi:" + id, "more", {})), "找不到这个 Pi 会话的记录文件");
    // The refusal left no mark: the next attempt is checked afresh.
    const std::string file = writeSession(id, elsewhere);
    auto outcome = runAwaitable(io, connector->followUp("pi:" + id, "-rf /", {}));
    EXPECT_EQ(outcome.taskId, "pi:" + id);
    ASSERT_TRUE(waitStatus(outcome.taskId, TaskStatus::completed));
    auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["argv"], json({"--mode", "json", "--session", file}));
    EXPECT_EQ(recorded[0]["stdin"], "-rf /");
    EXPECT_EQ(recorded[0]["cwd"], elsewhere);
    const TaskRecord record = *task(outcome.taskId);
    EXPECT_EQ(record.projectPath, elsewhere);
    EXPECT_EQ(record.startedAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(record.title, "-rf /");

    // A session that runs at the computer is not disturbed; once it stopped it is continued.
    TaskRecord desktop = record;
    desktop.status = TaskStatus::running;
    desktop.origin = TaskOrigin::desktop;
    store->upsert(desktop, true);
    EXPECT_EQ(failureOf(connector->followUp("pi:" + id, "more", {})), "这个会话正在电脑上运行，等它停下再续聊");
    desktop.status = TaskStatus::completed;
    store->upsert(desktop, true);
    runAwaitable(io, connector->followUp("pi:" + id, "more", {}));
    ASSERT_TRUE(runUntil(
        io, [&] { return finishedRuns == 2; }, std::chrono::seconds(20)));

    // A header pi would not write is refused.
    storetest::writeFile(file, "{\"type\":\"session\",\"id\":\"" + id + "\",\"cwd\":\"\"}\n");
    EXPECT_EQ(failureOf(connector->followUp("pi:" + id, "more", {})), "这个 Pi 会话的记录文件认不出来");
    EXPECT_EQ(failureOf(connector->followUp("pi:../x", "more", {})), "任务 id 不合法：pi:../x");
}

TEST_F(PiFixture, TheToolServiceReachesPiThroughItsEnvironmentAndPrompt) {
    const std::string cli = (dir.path() / "wendro").string();
    testsupport::writeFile(cli, "#!/bin/sh\n", 0700);
    tools = AgentToolsConfiguration{cli, "http://127.0.0.1:1"};
    make();
    auto started = runAwaitable(io, connector->startTask(project, "@file", {}));
    ASSERT_TRUE(waitStatus(started.taskId, TaskStatus::completed));
    auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u);
    const json argv = recorded[0]["argv"];
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[2], "--append-system-prompt");
    EXPECT_EQ(recorded[0]["stdin"], "@file");
    EXPECT_EQ(recorded[0]["env"]["WENDRO_CLI"], cli);
    const std::string token = recorded[0]["env"]["WENDRO_TASK_TOKEN"];
    EXPECT_EQ(tokens->taskId(token), started.taskId);
}

// The end returns once every run's process has been reaped, its output read to the end and its
// end recorded.
TEST_F(PiFixture, StopAllEndsEveryRunAsInterrupted) {
    make();
    const std::string first = runAwaitable(io, connector->startTask(project, "wait", {})).taskId;
    const std::string second = runAwaitable(io, connector->startTask(project, "wait", {})).taskId;
    ASSERT_EQ(launcher->pids.size(), 2u);
    runAwaitable(io, connector->stopAll());
    for (const pid_t pid : launcher->pids) EXPECT_EQ(::kill(pid, 0), -1) << pid << " ended and reaped before the end returned";
    EXPECT_TRUE(launcher->allEnded());
    EXPECT_EQ(finishedRuns, 2);
    EXPECT_EQ(task(first)->status, TaskStatus::interrupted);
    EXPECT_EQ(task(second)->status, TaskStatus::interrupted);
    EXPECT_EQ(runAwaitable(io, connector->launchCount()), 0u);
}

// --- the real pi against the fake chat-completions API ---

TEST_F(PiFixture, TheRealPiAnswersAndContinuesItsSession) {
    pitest::FakeChatAPI api("Real answer.");
    for (const auto& [path, text] : pitest::piAgentFiles(api.port)) storetest::writeFile(home + "/" + path, text);
    executable = pitest::realPi();
    // A real pi on a loaded machine may start slowly: the connector's time limit for its session
    // line is not what this test is about, so its clock stands still, and the waits here only
    // bound a failure.
    clock = &stillTime;
    const auto limit = std::chrono::minutes(2);
    make();
    auto started = runAwaitable(io, connector->startTask(project, "say hi", {}), limit);
    ASSERT_TRUE(waitStatus(started.taskId, TaskStatus::completed, limit));
    EXPECT_EQ(task(started.taskId)->lastMessage, "Real answer.");
    auto next = runAwaitable(io, connector->followUp(started.taskId, "again", {}), limit);
    EXPECT_EQ(next.taskId, started.taskId);
    ASSERT_TRUE(runUntil(
        io, [&] { return finishedRuns == 2; }, limit));

    PiMessageReader reader([this] { return PiPaths(home + "/.pi/agent"); });
    auto transcript = runAwaitable(io, reader.transcript(started.taskId, 40));
    std::vector<std::string> texts;
    for (const auto& entry : transcript.entries) texts.push_back(entry.message.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"say hi", "Real answer.", "again", "Real answer."}));
    EXPECT_FALSE(transcript.hasMore);
}

}  // namespace
}  // namespace wendro
