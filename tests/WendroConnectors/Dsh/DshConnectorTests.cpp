// The DeepSeek Harness connector with a stand-in `dsh` (the ACP SDK's example agent behind a
// wrapper that writes dsh's session logs), a real task store and the sessions of a dsh home.
#include "WendroConnectors/Dsh/DshConnector.hpp"

#include "WendroConnectorKit/AgentEnvironment/ContextPipe.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectors/Dsh/DshConnectorFixture.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include "Support/RunAwaitable.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace wendro {
namespace {

using testsupport::writeFile;
namespace fs = std::filesystem;

class DshConnectorTest : public dshtest::DshConnectorFixture {
protected:
    DshConnectorTest() : DshConnectorFixture("dsh-connector") {}
    // Before `health` goes: the connector reports while it shuts down.
    ~DshConnectorTest() override { stop(); }

    std::shared_ptr<DshConnector> make(bool installed = true) {
        DshConnector::Options o = options(DshConnector::Timing{0.05, 30, 60, 30, 5, 3, 20});
        o.onHealth = [this](ConnectorInfo::Status status, std::optional<std::string> message) {
            health.emplace_back(status, message);
            return done();
        };
        dshInstalled = installed;
        connector = DshConnector::make(io.get_executor(), std::move(o));
        return connector;
    }
    static asio::awaitable<void> done() { co_return; }

    template <class T>
    std::string failure(asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const ConnectorError& error) {
            return error.message();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
    TaskStatus status(const std::string& id) const { return task(id) ? task(id)->status : TaskStatus::idle; }

    // A session run at the computer: its log below the dsh home.
    void desktopSession(const std::string& id, const std::string& reply) {
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        writeFile(
            fs::path(dshHome()) / "sessions/ab" / id / "session.jsonl",
            R"({"type":"session","id":")" + id + R"(","cwd":")" + project() + R"(","createdAt":)" +
                std::to_string(now - 60'000) + "}\n" + R"({"type":"turn/start","seq":1,"time":)" +
                std::to_string(now - 50'000) + "}\n" +
                R"({"type":"user/message","seq":2,"data":{"source":{"kind":"user"},"content":[{"type":"text","text":"fix the build"}]}})" +
                "\n" +
                R"({"type":"assistant/message","seq":3,"data":{"message":{"id":"m1","content":[{"type":"text","text":")" +
                reply + R"("}]}}})" + "\n" + R"({"type":"turn/end","seq":4,"data":{"reason":{"kind":"completed"}}})" + "\n");
    }

    std::vector<DshConnector::Health> health;
};

TEST_F(DshConnectorTest, APhoneTaskRunsThroughTheEmbeddedAgentAndItsLogIsReadBack) {
    make();
    EXPECT_EQ(connector->acp()->spec().executable, (root / "bin/dsh").string());
    EXPECT_EQ(connector->acp()->spec().arguments, (std::vector<std::string>{"--profile", "acp"}));
    EXPECT_EQ(connector->acp()->spec().environment, (std::map<std::string, std::string>{{"DSH_HOME", dshHome()}}));
    connector->start();
    const ConnectorOutcome outcome = run(connector->startTask(project(), "hello", {}));
    const std::string id = outcome.taskId;
    ASSERT_TRUE(id.starts_with("dsh:")) << id;
    ASSERT_TRUE(until([&] { return status(id) == TaskStatus::waitingApproval; }));
    run(connector->answerApproval(id, task(id)->pendingRequest->id, ApprovalDecision::allow));
    ASSERT_TRUE(until([&] { return status(id) == TaskStatus::completed; }));
    EXPECT_EQ(task(id)->source, TaskSource::dsh);

    // The agent stops when idle; the transcript then comes from the session's log in the dsh home.
    ASSERT_TRUE(until([&] { return !connector->acp()->isSessionLive(id); }));
    const std::string sessionId = id.substr(4);
    ASSERT_TRUE(fs::exists(fs::path(dshHome()) / "sessions" / sessionId.substr(0, 2) / sessionId / "session.jsonl"));
    const auto window = run(connector->sessionLog(id, 40));
    std::vector<std::string> texts;
    for (const auto& entry : window.entries)
        if (entry.message.role != Message::Role::tool) texts.push_back(entry.message.text);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "hello");
    EXPECT_NE(texts[1].find("Perfect!"), std::string::npos) << texts[1];

    // The passes keep the phone's task: its session is on disk.
    ASSERT_TRUE(until([&] { return task(id) && task(id)->controllable; }));
    EXPECT_EQ(status(id), TaskStatus::completed);
    ASSERT_TRUE(until([&] { return !health.empty(); }));
    EXPECT_EQ(health.back(), (DshConnector::Health{ConnectorInfo::Status::ok, std::nullopt}));
}

TEST_F(DshConnectorTest, DesktopSessionsOnDiskBecomeTasksAndTheirLogsTranscripts) {
    desktopSession("desk-1", "done, see src/main.c");
    writeFile(fs::path(dshHome()) / "sessions/ab/..~002Fescape/session.jsonl", R"({"id":"x","cwd":"/"})"
                                                                               "\n");
    make(false);
    connector->start();
    ASSERT_TRUE(until([&] { return task("dsh:desk-1").has_value(); }));
    const TaskRecord record = *task("dsh:desk-1");
    EXPECT_EQ(record.origin, TaskOrigin::desktop);
    EXPECT_EQ(record.status, TaskStatus::completed);
    EXPECT_EQ(record.projectPath, project());
    EXPECT_EQ(record.title, "project") << "no title yet: the project's name";
    EXPECT_FALSE(record.controllable) << "without dsh and without a web host nothing continues it";
    EXPECT_FALSE(task("dsh:../escape"));
    ASSERT_TRUE(until([&] { return !health.empty(); }));
    EXPECT_EQ(health.back(),
              (DshConnector::Health{ConnectorInfo::Status::degraded, "没找到 dsh 可执行文件，只能看电脑上的会话"}));

    const auto window = run(connector->sessionLog("dsh:desk-1", 40));
    ASSERT_EQ(window.entries.size(), 2u);
    EXPECT_EQ(window.entries[0].message.text, "fix the build");
    EXPECT_EQ(window.entries[1].message.text, "done, see src/main.c");
    EXPECT_FALSE(window.hasEarlier);
    EXPECT_EQ(failure(connector->sessionLog("dsh:nobody", 40)), "没找到这个 DeepSeek Harness 会话的记录");
    EXPECT_EQ(failure(connector->sessionLog("dsh:../x", 40)), "任务 id 不合法：dsh:../x");

    DshMessageReader reader([this] { return connector; });
    const auto transcript = run(reader.transcript("dsh:desk-1", 0));
    ASSERT_EQ(transcript.entries.size(), 1u) << "a limit below 1 counts as 1";
    EXPECT_TRUE(transcript.hasMore);

    // dsh installed later: the next pass makes the sessions continuable.
    dshInstalled = true;
    ASSERT_TRUE(until([&] { return task("dsh:desk-1")->controllable; }));
    ASSERT_TRUE(until([&] { return !health.empty() && health.back().first == ConnectorInfo::Status::ok; }));
}

TEST_F(DshConnectorTest, RefusalsWithoutAnInstallationAndTheLoop) {
    make(false);
    EXPECT_FALSE(connector->acp()->spec().executable);
    EXPECT_TRUE(connector->acp()->spec().arguments.empty());
    EXPECT_EQ(connector->acp()->spec().environment.at("DSH_HOME"), dshHome());
    EXPECT_EQ(failure(connector->startTask(project(), "hi", {"/tmp/a.png"})), "这个 Agent 暂不支持发图");
    try {
        run(connector->startTask(project(), "hi", {}));
        FAIL();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "本机没找到 DeepSeek Harness 的可执行文件（dsh），没法从手机新建任务");
        EXPECT_EQ(error.diagnosis(), FailureDiagnosis::agentNotInstalled());
    }
    EXPECT_EQ(failure(connector->followUp("dsh:s1", "more", {})),
              "DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
    EXPECT_EQ(failure(connector->interrupt("dsh:s1")), "这个会话现在没有在运行");
    EXPECT_EQ(failure(connector->answerApproval("dsh:s1", "r1", ApprovalDecision::allow)),
              "没有待审批的请求（可能已经处理过了）");
    EXPECT_EQ(failure(connector->deleteDesktopSession("dsh:s1")), "这个 Agent 不支持删除电脑端会话");
    for (const std::string bad : {"dsh:", "acp:agent:s1", "codex:t1"})
        EXPECT_EQ(failure(connector->followUp(bad, "x", {})), "任务 id 不属于 DeepSeek Harness：" + bad);
    EXPECT_EQ(failure(connector->startTaskWithModel(project(), "hi", {}, ModelSelection{"m", std::nullopt})),
              "这个 agent 不能从手机选模型");

    // One loop at a time; none after shutdown.
    EXPECT_FALSE(connector->isLooping());
    connector->start();
    connector->start();
    EXPECT_TRUE(connector->isLooping());
    run(connector->stop());
    EXPECT_FALSE(connector->isLooping());
    connector->start();
    EXPECT_TRUE(connector->isLooping());
    run(connector->shutdown());
    connector->start();
    EXPECT_FALSE(connector->isLooping());
}

TEST_F(DshConnectorTest, HealthFollowsTheEmbeddedAgentAndIsSentOnlyOnChange) {
    make(false);
    run(connector->reportHealth());
    EXPECT_TRUE(health.empty()) << "nothing to repeat before the first report";
    run(connector->refreshHealth());
    run(connector->refreshHealth());
    ASSERT_EQ(health.size(), 1u);
    run(connector->reportHealth());
    EXPECT_EQ(health.size(), 2u);
    run(connector->setAcpHealth(ConnectorInfo::Status::error, "dsh 起不来"));
    EXPECT_EQ(health.back(), (DshConnector::Health{ConnectorInfo::Status::error, "dsh 起不来"}));
    dshInstalled = true;
    run(connector->refreshHealth());
    EXPECT_EQ(health.back().second, "dsh 起不来") << "the embedded agent's problem wins over the installation";
    run(connector->setAcpHealth(ConnectorInfo::Status::ok, std::nullopt));
    EXPECT_EQ(health.back(), (DshConnector::Health{ConnectorInfo::Status::ok, std::nullopt}));
}

TEST_F(DshConnectorTest, ToolsContextsThroughAPrivatePipe) {
    make();
    EXPECT_FALSE(run(connector->prepareToolsContext("dsh:a"))) << "no tool service";
    tools = AgentToolsConfiguration{(root / "bin/dsh").string(), "http://127.0.0.1:4321"};
    EXPECT_EQ(failure(connector->prepareToolsContext("dsh:a")), "disconnected") << "not running";
    connector->start();
    auto context = run(connector->prepareToolsContext("dsh:a"));
    ASSERT_TRUE(context);
    const fs::path folder = fs::path(context->path()).parent_path();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(run(connector->prepareToolsContext("dsh:a")), context) << "the same token reuses the pipe";

    for (int round = 0; round < 2; ++round) {
        const auto line = run(ContextPipe::read(context->path()));
        ASSERT_TRUE(line) << "round " << round;
        EXPECT_EQ(line->at("WENDRO_TASK_TOKEN"), tokens->token("dsh:a"));
        EXPECT_EQ(line->at("WENDRO_TOOLS_URL"), "http://127.0.0.1:4321");
    }
    const std::string prompt = context->decorate("do it");
    EXPECT_TRUE(prompt.starts_with("do it\n\n<wendro-cli-context>\n"));
    EXPECT_NE(prompt.find("`WENDRO_CONTEXT_PIPE='" + context->path() + "' '" + (root / "bin/dsh").string() + "'`"),
              std::string::npos)
        << prompt;
    EXPECT_TRUE(prompt.ends_with("do not read, print or copy them.\n</wendro-cli-context>"));
    EXPECT_EQ(prompt.find(tokens->token("dsh:a")), std::string::npos) << "the token never enters the prompt";
    EXPECT_EQ(DshTranscriptParser::stripCliContext(prompt, "wendro-tools-1"), "do it");
    EXPECT_EQ(DshToolsContext::shellQuoted("it's"), "'it'\\''s'");

    // The table is capped; the oldest goes first and takes its folder with it.
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < DshConnector::maxToolsContexts; ++i)
        folders.push_back(fs::path(run(connector->prepareToolsContext("dsh:t" + std::to_string(i)))->path()).parent_path());
    EXPECT_EQ(connector->toolsContextCount(), DshConnector::maxToolsContexts);
    context.reset();
    EXPECT_FALSE(fs::exists(folder)) << "dsh:a sorted first and was evicted";
    run(connector->discardToolsContexts());
    EXPECT_EQ(connector->toolsContextCount(), 0u);
    for (const auto& f : folders) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST_F(DshConnectorTest, ItsPassesAndItsToolPipesRunOnTheConnectorsClock) {
    ManualClock clock;
    desktopSession("desk-1", "one");
    DshConnector::Options o = options(DshConnector::Timing{3600, 30, 60, 30, 5, 3, 20});
    o.clock = &clock;
    dshInstalled = false;
    connector = DshConnector::make(io.get_executor(), std::move(o));
    connector->start();
    ASSERT_TRUE(until([&] { return task("dsh:desk-1").has_value(); }));
    // The first pass is over once the loop sleeps its hour on the connector's clock.
    const auto hour = std::chrono::seconds(3600);
    ASSERT_TRUE(until([&] { return clock.nextDeadline() == clock.steadyNow() + hour; }));
    desktopSession("desk-2", "two");
    clock.advance(hour);
    EXPECT_TRUE(until([&] { return task("dsh:desk-2").has_value(); }))
        << "the next pass comes an hour later on the connector's clock";

    // The pipe is filled again one refill period later on the given clock.
    auto context = DshToolsContext::make(io.get_executor(), AgentToolsConfiguration{"/bin/sh", "http://127.0.0.1:1"}, "t",
                                         clock);
    testsupport::settle(io);
    const auto take = [&] {
        UniqueFd pipe(::open(context->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        char buffer[4096];
        const ssize_t got = pipe ? ::read(pipe.get(), buffer, sizeof buffer) : -1;
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    };
    EXPECT_NE(take().find("WENDRO_TASK_TOKEN"), std::string::npos);
    EXPECT_EQ(take(), "");
    clock.advance(DshToolsContext::refill);
    testsupport::settle(io);
    EXPECT_NE(take().find("WENDRO_TASK_TOKEN"), std::string::npos);
    run(context->close());
    stop();  // before the clock goes
}

TEST(DshToolsContext, ALineTooLongForOneAtomicWriteIsRefused) {
    boost::asio::io_context io;
    try {
        DshToolsContext::make(io.get_executor(),
                              AgentToolsConfiguration{"/bin/sh", "http://127.0.0.1:1/" + std::string(5000, 'x')}, "t",
                              systemClock());
        FAIL();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "DeepSeek Harness 工具上下文过长");
    }
}

}  // namespace
}  // namespace wendro
