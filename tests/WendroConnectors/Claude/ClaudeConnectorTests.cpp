#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/ConnectorFailure.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"
#include "WendroConnectors/Claude/ClaudeProcess.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include "Support/Files.hpp"
#include "Support/RecordingConnectorStore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <map>

namespace wendro {
namespace {

using namespace claudetest;
using json = nlohmann::json;
using Session = ClaudeConnector::Session;

const bool sigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A connector on a recording store, with claude started in `project`.
struct ConnectorFixture : ::testing::Test {
    TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(2);
    std::shared_ptr<TaskContextRegistry> tokens = std::make_shared<TaskContextRegistry>();
    std::shared_ptr<testsupport::RecordingConnectorStore> store;
    std::shared_ptr<ClaudeConnector> connector;
    std::string home = dir / "home";
    std::string claudeHome = dir / "home/.claude";
    std::string project = dir / "project";
    std::optional<std::string> executable;
    std::map<std::string, std::string> environment{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    std::optional<AgentToolsConfiguration> tools;

    void SetUp() override { std::filesystem::create_directories(project); }
    void TearDown() override {
        // The end returns once the processes, their output's news and the connector's jobs are gone.
        if (connector) runAwaitable(io, connector->shutdown());
        connector.reset();
        pool->join();
    }

    void make(Clock& clock, ClaudeConnectorOptions options = {}) {
        store = std::make_shared<testsupport::RecordingConnectorStore>(io.get_executor(), registry);
        ClaudeConnector::Dependencies d;
        d.store = store;
        d.paths = ClaudePaths(claudeHome);
        d.binary = [this] { return executable; };
        d.directoryProbe = DirectoryProbe(5.0, home, systemClock());
        d.clock = &clock;
        d.tools = [this] { return tools; };
        d.registry = tokens;
        d.pool = pool;
        d.mcpConfigDirectory = dir / "mcp";
        d.environment = environment;
        connector = ClaudeConnector::create(io.get_executor(), std::move(d), std::move(options));
        runAwaitable(io, connector->ready());
    }

    std::optional<TaskRecord> task(const std::string& id) { return store->taskNow(id); }
    bool waitStatus(const std::string& id, TaskStatus status, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return runUntil(
            io, [&] { return task(id) && task(id)->status == status; }, limit);
    }
    std::string failureOf(boost::asio::awaitable<ConnectorOutcome> operation) {
        return testsupport::connectorFailure(io, std::move(operation));
    }
    LocalHookServer::Reply hook(const std::string& body) {
        LocalHookServer::Request request;
        request.method = "POST";
        request.path = request.target = "/hooks/claude";
        request.body = body;
        return runAwaitable(io, connector->handleHookRequest(request));
    }
    static int status(const LocalHookServer::Reply& reply) {
        auto* response = std::get_if<LocalHookServer::Response>(&reply);
        return response ? response->status : -1;
    }
};

// --- with the real claude against the fake Messages API ---

struct RealClaude : ConnectorFixture {
    FakeMessagesAPI api;
    SystemClock clock;
    void SetUp() override {
        ConnectorFixture::SetUp();
        executable = realClaude();
        environment = api.environment(home, claudeHome);
        make(clock);
    }
};

TEST_F(RealClaude, PhoneTurnsResumeTheSessionAndItsTranscriptIsRead) {
    auto started = runAwaitable(io, connector->startTask(project, "say hi", {}));
    EXPECT_TRUE(started.retainsLiveOwnership);
    EXPECT_TRUE(started.runsUnderWendro);
    const std::string id = started.taskId;
    ASSERT_TRUE(id.starts_with("claude:")) << id;
    EXPECT_TRUE(RandomID::isUUID(id.substr(7)));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    EXPECT_EQ(task(id)->lastMessage, "Echo: say hi");
    EXPECT_EQ(task(id)->title, "say hi");
    EXPECT_EQ(task(id)->origin, TaskOrigin::watch);
    EXPECT_EQ(task(id)->projectName, "project");
    // The model options of this claude's help text reach the registry.
    auto models = registry->models(ConnectorKind::claude);
    ASSERT_TRUE(models);
    EXPECT_EQ((*models)[1].id, "opus");
    EXPECT_TRUE((*models)[1].efforts && !(*models)[1].efforts->empty());

    auto again = runAwaitable(io, connector->followUp(id, "and again", {}));
    EXPECT_EQ(again.taskId, id);
    ASSERT_TRUE(runUntil(io, [&] { return task(id)->lastMessage == "Echo: and again"; }));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));

    auto transcript = runAwaitable(io,
                                   ClaudeMessageReader([this] { return ClaudePaths(claudeHome); }, pool).transcript(id, 40));
    std::vector<std::string> texts;
    for (const auto& entry : transcript.entries) texts.push_back(entry.message.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"say hi", "Echo: say hi", "and again", "Echo: and again"}));
}

TEST_F(RealClaude, AToolCallWaitsForThePhoneOnTheControlChannel) {
    const std::string file = project + "/made.txt";
    const std::string id = runAwaitable(io, connector->startTask(project, "write-file " + file + " hello", {})).taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::waitingApproval));
    auto request = *task(id)->pendingRequest;
    EXPECT_EQ(request.kind, PendingRequest::Kind::permission);
    EXPECT_EQ(request.summary, "Write");
    EXPECT_EQ(request.detail, file);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Only the task whose session asked may answer.
    EXPECT_EQ(failureOf(connector->answerApproval("claude:" + RandomID::uuid(), request.id, ApprovalDecision::allow)),
              "这条审批已经处理过了");
    auto answered = runAwaitable(io, connector->answerApproval(id, request.id, ApprovalDecision::allow));
    EXPECT_EQ(answered.taskId, id);
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    EXPECT_EQ(readFile(file), "hello");
    EXPECT_FALSE(task(id)->pendingRequest);
}

TEST_F(RealClaude, AQuestionIsAnsweredFromThePhone) {
    const std::string id = runAwaitable(io, connector->startTask(project, "ask-question", {})).taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::waitingInput));
    auto request = *task(id)->pendingRequest;
    EXPECT_EQ(request.kind, PendingRequest::Kind::input);
    EXPECT_EQ(request.summary, "Colour");
    ASSERT_TRUE(request.questions);
    EXPECT_EQ((*request.questions)[0].options.size(), 2u);
    EXPECT_EQ(failureOf(connector->answerApprovalWithAnswers(id, request.id, ApprovalDecision::allow, ApprovalAnswers{})),
              "没有收到选项，请先选好再提交");
    runAwaitable(
        io, connector->answerApprovalWithAnswers(id, request.id, ApprovalDecision::allow, ApprovalAnswers{{"0", {"Blue"}}}));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    EXPECT_NE(task(id)->lastMessage.value_or("").find("\"Which colour?\"=\"Blue\""), std::string::npos)
        << task(id)->lastMessage.value_or("");
}

TEST_F(RealClaude, AFailedSignInIsDiagnosed) {
    const std::string id = runAwaitable(io, connector->startTask(project, "fail-auth", {})).taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::failed));
    EXPECT_EQ(task(id)->diagnosis, FailureDiagnosis::notSignedIn());
    EXPECT_NE(task(id)->lastMessage.value_or("").find("Invalid API key"), std::string::npos);
}

TEST_F(RealClaude, LaunchRefusals) {
    EXPECT_EQ(failureOf(connector->startTask(dir / "missing", "hi", {})), "项目目录不存在：" + dir / "missing");
    EXPECT_EQ(failureOf(connector->startTask(project, "hi", {dir / "no-image.png"})), "读不到要发送的图片");
    EXPECT_EQ(failureOf(connector->startTaskWithModel(project, "hi", {}, ModelSelection{"gpt", std::nullopt})),
              "Claude Code 没有「gpt」这个模型");
    EXPECT_EQ(failureOf(connector->startTaskWithModel(project, "hi", {}, ModelSelection{"haiku", "high"})),
              "这个模型不能调思考强度");
    // A follow-up never runs claude for a session it does not know, nor with an id that is no UUID.
    EXPECT_EQ(failureOf(connector->followUp("claude:" + RandomID::uuid(), "hi", {})), "找不到这个 Claude 会话，不能接着聊");
    EXPECT_EQ(failureOf(connector->followUp("claude:--help", "hi", {})), "任务 id 不合法：claude:--help");
    EXPECT_EQ(failureOf(connector->interrupt("claude:" + RandomID::uuid())), "这个会话是在电脑上启动的，只能在电脑上中断");
    executable.reset();
    try {
        runAwaitable(io, connector->startTask(project, "hi", {}));
        ADD_FAILURE();
    } catch (const ConnectorError& error) {
        EXPECT_EQ(error.message(), "本机没找到 claude 可执行文件");
        EXPECT_EQ(error.diagnosis(), FailureDiagnosis::agentNotInstalled());
    }
}

// --- with a scripted claude, for what the real one cannot be made to do ---

struct ScriptedClaude : ConnectorFixture {
    ManualClock clock;
    std::string record = dir / "record.jsonl";
    void SetUp() override {
        ConnectorFixture::SetUp();
        executable = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/scripted-claude.mjs";
        environment["SCRIPTED_CLAUDE_RECORD"] = record;
    }
    void start(const std::string& mode) {
        environment["SCRIPTED_CLAUDE_MODE"] = mode;
        make(clock);
    }
    // Wakes what still sleeps on the manual clock (the reader's finish after a process exit), so
    // nothing is left suspended when the clock goes; each wake runs what it made ready.
    void TearDown() override {
        if (connector) runAwaitable(io, connector->shutdown());
        for (int i = 0; i < 20 && clock.advanceToNextDeadline(); ++i) testsupport::settle(io);
        ConnectorFixture::TearDown();
    }
    std::vector<json> recorded(const std::string& key) {
        std::vector<json> lines;
        for (const std::string& line : testsupport::readLines(record))
            if (!line.empty())
                if (auto entry = json::parse(line); entry.contains(key)) lines.push_back(entry);
        return lines;
    }
    // The runs of claude, and the user lines they were given.
    std::vector<json> runs() { return recorded("argv"); }
    std::vector<json> inputs() { return recorded("input"); }

    // Starts a task on a claude that runs but never names its session; true once it runs (its pid in
    // `hangPid`) and the start waits on the clock. The start's failure lands in `failure`.
    const std::string hangPid = dir / "hang.pid";
    bool startUnnamed(std::optional<std::string>* failure) {
        environment["SCRIPTED_CLAUDE_PIDFILE"] = hangPid;
        start("hang");
        auto attempt = [](std::shared_ptr<ClaudeConnector> claude, std::string folder,
                          std::optional<std::string>* out) -> boost::asio::awaitable<void> {
            try {
                co_await claude->startTask(folder, "hi", {});
            } catch (const ConnectorError& error) {
                *out = error.message();
            }
        };
        boost::asio::co_spawn(io, attempt(connector, project, failure), boost::asio::detached);
        return runUntil(io, [&] { return std::filesystem::exists(hangPid) && clock.sleeperCount() > 0; });
    }
};

TEST_F(ScriptedClaude, CommandLinesOfStartsAndResumes) {
    start("answer");
    tools = AgentToolsConfiguration{executable.value(), "http://127.0.0.1:9"};
    const std::string id = runAwaitable(io, connector->startTaskWithModel(project, "  fix\tthe  bug\n", {},
                                                                          ModelSelection{"opus", "high"}))
                               .taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    auto first = runs().at(0);
    const std::vector<std::string> argv = first["argv"];
    ASSERT_GE(argv.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
              (std::vector<std::string>{"-p", "--model", "opus", "--effort", "high"}));
    EXPECT_EQ(std::vector<std::string>(argv.end() - 7, argv.end()),
              (std::vector<std::string>{"--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--output-format",
                                        "stream-json", "--verbose"}));
    EXPECT_EQ(first["cwd"], project);
    EXPECT_EQ(first["env"]["WENDRO_TOOLS_URL"], "http://127.0.0.1:9");
    const std::string token = first["env"]["WENDRO_TASK_TOKEN"];
    EXPECT_EQ(tokens->taskId(token), id);
    // The MCP configuration with the token was private and is gone with the process.
    auto config = std::find(argv.begin(), argv.end(), "--mcp-config");
    ASSERT_NE(config, argv.end());
    EXPECT_EQ(config[1].rfind(dir / "mcp/", 0), 0u);
    ASSERT_TRUE(runUntil(io, [&] { return !std::filesystem::exists(config[1]); }));

    runAwaitable(io, connector->followUp(id, "next", {}));
    ASSERT_TRUE(runUntil(io, [&] { return runs().size() == 2; }));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    const std::vector<std::string> resumed = runs().at(1)["argv"];
    EXPECT_EQ(std::vector<std::string>(resumed.begin(), resumed.begin() + 6),
              (std::vector<std::string>{"-p", "--resume=" + id.substr(7), "--model", "opus", "--effort", "high"}));
    EXPECT_EQ(runs().at(1)["env"]["WENDRO_TASK_TOKEN"], token);
    EXPECT_EQ(task(id)->model, "opus");
    EXPECT_EQ(task(id)->effort, "high");
}

// A help text cut off by the probe's timer (a claude slow to load from a busy disk) says nothing of
// this claude: the next refresh (each phone start and follow-up makes one) asks it again, and the
// phone's choice of model and effort is taken.
TEST_F(ScriptedClaude, AHelpProbeStoppedByItsTimerIsAskedAgain) {
    const std::string once = dir / "help.once";
    testsupport::writeScript(dir / "claude",
                             "if [ \"$1\" = --help ]; then\n"
                             "  if [ ! -e '" +
                                 once + "' ]; then : > '" + once +
                                 "'; exec sleep 300; fi\n"
                                 "  printf '  --effort <level>  Effort (low, high, max)\\n'; exit 0\n"
                                 "fi\n"
                                 "exec node '" WENDRO_SOURCE_DIR "/tests/fixtures/scripted-claude.mjs' \"$@\"");
    executable = dir / "claude";
    start("answer");
    const std::string id =
        runAwaitable(io, connector->startTaskWithModel(project, "hi", {}, ModelSelection{"opus", "high"})).taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    auto models = registry->models(ConnectorKind::claude);
    ASSERT_TRUE(models);
    EXPECT_EQ((*models)[1].efforts, (std::vector<std::string>{"low", "high", "max"}));
    EXPECT_EQ(task(id)->effort, "high");
}

// The session's name, made from the prompt, goes on claude's input: a claude that ends before its
// init line when given "--name=" runs the turn at once.
TEST_F(ScriptedClaude, ANewSessionIsNamedOnClaudesInputNotItsCommandLine) {
    start("no-name");
    const std::string id = runAwaitable(io, connector->startTask(project, "  fix\tthe  bug\n", {})).taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    ASSERT_EQ(runs().size(), 1u);
    const std::vector<std::string> argv = runs()[0]["argv"];
    EXPECT_EQ(std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a.starts_with("--name"); }), argv.end());
    const auto controls = recorded("control");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0]["control"]["request"],
              (json{{"subtype", "rename_session"}, {"title", "fix the bug"}, {"source", "host"}}));
    EXPECT_EQ(task(id)->title, "fix\tthe  bug");
    // A resume keeps the name it has; a prompt with nothing to name the session by gives none.
    runAwaitable(io, connector->followUp(id, "next", {}));
    ASSERT_TRUE(runUntil(io, [&] { return runs().size() == 2; }));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    runAwaitable(io, connector->startTask(project, " \n ", {}));
    ASSERT_TRUE(runUntil(io, [&] { return runs().size() == 3; }));
    EXPECT_EQ(recorded("control").size(), 1u);
}

// Its start fails with what it said on its error output, without the colours.
TEST_F(ScriptedClaude, AClaudeThatEndsWithoutAnInitLineFailsTheStart) {
    environment["SCRIPTED_CLAUDE_EXIT"] = "3";
    environment["SCRIPTED_CLAUDE_STDERR"] = "\x1b[31mError:\x1b[0m no model is configured\n  run claude setup\n";
    start("exit-before-init");
    EXPECT_EQ(failureOf(connector->startTask(project, "", {})),
              "claude 退出了，没有拿到 session id：Error: no model is configured\nrun claude setup");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_TRUE(runAwaitable(io, connector->sessionsSnapshot()).empty());
}

// A claude that has not yet said who it is, stopped with SIGTERM rather than left running: after
// 20 silent seconds the start gives up, and the connector's end returns only once it has ended
// and been reaped.
struct UnnamedClaude {
    const char* name;
    bool byTheEnd;  // the connector's end stops it, else 20 seconds of silence
    const char* failure;
};

void PrintTo(const UnnamedClaude& c, std::ostream* os) { *os << c.name; }

struct ScriptedClaudeNeverNamed : ScriptedClaude, ::testing::WithParamInterface<UnnamedClaude> {};

TEST_P(ScriptedClaudeNeverNamed, IsStopped) {
    const UnnamedClaude& c = GetParam();
    const std::string& pidFile = hangPid;
    std::optional<std::string> failure;
    ASSERT_TRUE(startUnnamed(&failure));
    if (c.byTheEnd) {
        const pid_t pid = std::stoi(readFile(pidFile));
        runAwaitable(io, connector->shutdown());
        EXPECT_TRUE(std::filesystem::exists(pidFile + ".term")) << "stopped with SIGTERM";
        EXPECT_EQ(::kill(pid, 0), -1) << "ended and reaped before the end returned";
    } else {
        clock.advance(std::chrono::seconds(20));
    }
    ASSERT_TRUE(runUntil(io, [&] { return failure.has_value(); }));
    EXPECT_EQ(*failure, c.failure);
    if (!c.byTheEnd) {
        EXPECT_TRUE(runUntil(io, [&] { return std::filesystem::exists(pidFile + ".term"); }));
        EXPECT_TRUE(runAwaitable(io, connector->sessionsSnapshot()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(ScriptedClaude, ScriptedClaudeNeverNamed,
                         ::testing::Values(UnnamedClaude{"SilentFor20Seconds", false, "等 claude 回应超时"},
                                           UnnamedClaude{"WhenTheConnectorEnds", true, "claude 退出了，没有拿到 session id"}),
                         [](const ::testing::TestParamInfo<UnnamedClaude>& each) { return std::string(each.param.name); });

// A claude that ignores SIGTERM holds the end only for the grace: then its group is killed.
TEST_F(ScriptedClaude, TheEndKillsAClaudeThatIgnoresSIGTERMAfterTheGrace) {
    const std::string& pidFile = hangPid;
    environment["SCRIPTED_CLAUDE_IGNORE_TERM"] = "1";
    std::optional<std::string> failure;
    ASSERT_TRUE(startUnnamed(&failure));
    const pid_t pid = std::stoi(readFile(pidFile));
    const std::size_t sleepers = clock.sleeperCount();
    bool ended = false;
    auto end = [](std::shared_ptr<ClaudeConnector> c, bool* out) -> boost::asio::awaitable<void> {
        co_await c->shutdown();
        *out = true;
    };
    boost::asio::co_spawn(io, end(connector, &ended), boost::asio::detached);
    // Told to end, it lives on; the end waits out the grace on the connector's clock.
    ASSERT_TRUE(runUntil(io, [&] { return std::filesystem::exists(pidFile + ".term") && clock.sleeperCount() > sleepers; }));
    EXPECT_FALSE(ended);
    EXPECT_EQ(::kill(pid, 0), 0) << "still running within the grace";
    clock.advance(ClaudeProcess::terminationGrace);
    ASSERT_TRUE(runUntil(io, [&] { return ended; }));
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped before the end returned";
    ASSERT_TRUE(runUntil(io, [&] { return failure.has_value(); }));
    EXPECT_EQ(*failure, "claude 退出了，没有拿到 session id");
}

TEST_F(ScriptedClaude, ControlLinesAreHandledInOrderAndAnOverlongOneIsAnswered) {
    const std::string responses = dir / "responses.jsonl";
    environment["SCRIPTED_CLAUDE_RESPONSES"] = responses;
    start("controls");
    const std::string id = runAwaitable(io, connector->startTask(project, "go", {})).taskId;
    // r1 was asked and withdrawn before r2: only r2 waits; r3 was too long and got an error.
    // The stand-in writes its responses file as it reads our answers: the first line is whole once
    // its line feed is there, not when the file appears.
    ASSERT_TRUE(runUntil(
        io, [&] { return task(id) && task(id)->pendingRequest && readFile(responses).find('\n') != std::string::npos; }));
    EXPECT_EQ(task(id)->pendingRequest->id, "tu-r2");
    EXPECT_EQ(task(id)->pendingRequest->detail, "/etc/hosts");
    auto first = json::parse(readFile(responses).substr(0, readFile(responses).find('\n')));
    EXPECT_EQ(first["response"]["subtype"], "error");
    EXPECT_EQ(first["response"]["request_id"], "r3");
    runAwaitable(io, connector->answerApproval(id, "tu-r2", ApprovalDecision::deny));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    std::vector<json> lines;
    for (const std::string& line : testsupport::readLines(responses)) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"r2",
        "response":{"behavior":"deny","message":"用户在手机上拒绝了"}}})"));
}

TEST_F(ScriptedClaude, AnAutoApprovedProjectIsAnsweredAtOnce) {
    const std::string responses = dir / "responses.jsonl";
    environment["SCRIPTED_CLAUDE_RESPONSES"] = responses;
    start("controls");
    store->autoApproved.insert(project);
    const std::string id = runAwaitable(io, connector->startTask(project, "go", {})).taskId;
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    EXPECT_FALSE(task(id)->pendingRequest);
    // r1 may be answered too: allowed at once, before its cancel (in the same write) was read.
    std::map<std::string, json> answers;
    for (const std::string& line : testsupport::readLines(responses)) {
        json response = json::parse(line)["response"];
        answers[response["request_id"].get<std::string>()] = response;
    }
    ASSERT_TRUE(answers.contains("r2")) << json(answers).dump();
    EXPECT_EQ(answers["r2"]["response"], json::parse(R"({"behavior":"allow","updatedInput":{"file_path":"/etc/hosts"}})"));
    if (answers.contains("r1")) {
        EXPECT_EQ(answers["r1"]["response"]["behavior"], "allow");
    }
}

TEST_F(ScriptedClaude, AnInterruptDropsTheQueueAndTheTurnStaysInterrupted) {
    start("waits");
    const std::string id = runAwaitable(io, connector->startTask(project, "long job", {})).taskId;
    // A follow-up while the turn runs waits in the queue and returns at once.
    EXPECT_EQ(runAwaitable(io, connector->followUp(id, "later", {})).taskId, id);
    runAwaitable(io, connector->interrupt(id));
    EXPECT_EQ(task(id)->status, TaskStatus::interrupted);
    // The process's own error result does not change that, and the queued turn never runs.
    ASSERT_TRUE(runUntil(io, [&] {
        return !runAwaitable(io, connector->sessionsSnapshot()).empty() && task(id)->lastMessage == "interrupted";
    }));
    // The queue was read when that result was handled; a queued turn that wrongly started is a
    // second run, and the connector's end awaits its process.
    runAwaitable(io, connector->shutdown());
    EXPECT_EQ(task(id)->status, TaskStatus::interrupted);
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(ScriptedClaude, AnExpiredRequestIsAnsweredLateWithANewTurn) {
    const std::string responses = dir / "responses.jsonl";
    environment["SCRIPTED_CLAUDE_RESPONSES"] = responses;
    start("controls");
    const std::string id = runAwaitable(io, connector->startTask(project, "go", {})).taskId;
    // All four lines handled (the over-long one answered last), and the approval timers of both
    // requests running (the withdrawn one's does nothing).
    ASSERT_TRUE(runUntil(io, [&] { return std::filesystem::exists(responses) && clock.sleeperCount() >= 2; }));
    ASSERT_EQ(task(id)->pendingRequest->id, "tu-r2");
    // Nobody answers for the approval time: claude hears no, the session runs on without the request.
    clock.advance(std::chrono::seconds(1800));
    ASSERT_TRUE(waitStatus(id, TaskStatus::completed));
    EXPECT_FALSE(task(id)->pendingRequest);
    EXPECT_NE(readFile(responses).find("手机上一直没有回应，这次没有执行"), std::string::npos);
    // The phone's late allow becomes a follow-up that says what it allowed.
    runAwaitable(io, connector->answerApproval(id, "tu-r2", ApprovalDecision::allow));
    ASSERT_TRUE(runUntil(io, [&] { return inputs().size() == 2; }));
    auto line = json::parse(inputs()[1]["input"].get<std::string>());
    EXPECT_EQ(line["message"]["content"][0]["text"], "已批准：Read · /etc/hosts，请继续。");
    EXPECT_EQ(failureOf(connector->answerApproval(id, "tu-unknown", ApprovalDecision::allow)), "这条审批已经处理过了");
}

// --- sessions at the computer, through hook events ---

struct Hooks : ConnectorFixture {
    ManualClock clock;
    std::string sessionID = RandomID::uuid();
    std::string taskID = "claude:" + sessionID;
    void SetUp() override {
        ConnectorFixture::SetUp();
        make(clock, ClaudeConnectorOptions{{0}, 30, 15, 1800});
    }
    std::string event(const std::string& kind, const std::string& extra = "") {
        return R"({"hook_event_name":")" + kind + R"(","session_id":")" + sessionID + R"(","cwd":")" + project + "\"" + extra +
               "}";
    }
};

TEST_F(Hooks, EventsShapeAComputerSession) {
    EXPECT_EQ(status(hook(event("SessionStart"))), 204);
    EXPECT_FALSE(task(taskID)) << "SessionStart creates nothing";
    EXPECT_EQ(status(hook(event("UserPromptSubmit", R"(,"prompt":"<system-reminder>ctx</system-reminder> Fix the build")"))),
              204);
    ASSERT_TRUE(task(taskID));
    EXPECT_EQ(task(taskID)->status, TaskStatus::running);
    EXPECT_EQ(task(taskID)->origin, TaskOrigin::desktop);
    EXPECT_EQ(task(taskID)->title, "Fix the build");
    hook(event("Notification", R"(,"notification_type":"idle_prompt")"));
    EXPECT_EQ(task(taskID)->status, TaskStatus::waitingInput);
    hook(event("Notification", R"(,"notification_type":"other")"));
    EXPECT_EQ(task(taskID)->status, TaskStatus::waitingInput);

    const std::string transcript = claudeHome + "/projects/-p/" + sessionID + ".jsonl";
    writeFile(transcript, jsonLine(R"({"type":"assistant","message":{"model":"claude-opus-4-6","content":"All green."}})"));
    hook(event("Stop", R"(,"transcript_path":")" + transcript + R"(","last_assistant_message":"  ")"));
    EXPECT_EQ(task(taskID)->status, TaskStatus::completed);
    EXPECT_EQ(task(taskID)->lastMessage, "All green.");
    EXPECT_EQ(task(taskID)->model, "opus");
    EXPECT_EQ(registry->models(ConnectorKind::claude), std::nullopt) << "no effort levels known without claude";

    hook(event("StopFailure", R"(,"error":"rate_limit","error_details":"limit|1767225600")"));
    EXPECT_EQ(task(taskID)->status, TaskStatus::failed);
    EXPECT_EQ(task(taskID)->diagnosis, FailureDiagnosis::usageLimit("2026-01-01T00:00:00Z"));
    EXPECT_EQ(task(taskID)->lastMessage, "limit|1767225600");
    hook(event("StopFailure", R"(,"error":"unknown")"));
    EXPECT_EQ(task(taskID)->diagnosis, FailureDiagnosis::usageLimit("2026-01-01T00:00:00Z")) << "the diagnosis survives";

    hook(event("UserPromptSubmit", R"(,"prompt":"second")"));
    EXPECT_EQ(task(taskID)->title, "Fix the build") << "a prompt title is not replaced";
    hook(event("SessionEnd"));
    EXPECT_EQ(task(taskID)->status, TaskStatus::interrupted);

    for (const std::string& body : {std::string("[1]"), std::string("nope"), std::string(R"({"hook_event_name":"Stop"})")})
        EXPECT_EQ(status(hook(body)), 204);
}

// The Stop hook reads the transcript on the pool; a prompt that arrives meanwhile is applied after it.
TEST_F(Hooks, HooksOfOneSessionApplyInTheOrderTheyArrived) {
    hook(event("UserPromptSubmit", R"(,"prompt":"first")"));
    const std::string transcript = claudeHome + "/projects/-p/" + sessionID + ".jsonl";
    writeFile(transcript, jsonLine(R"({"type":"assistant","message":{"model":"claude-opus-4-6","content":"Done."}})"));

    // Both pool threads held, so the Stop's read waits.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<int> holding = 0;
    for (int i = 0; i < 2; ++i)
        boost::asio::post(pool->executor(), [held, &holding] {
            ++holding;
            held.wait();
        });
    ASSERT_TRUE(runUntil(io, [&] { return holding == 2; }));

    std::vector<std::optional<LocalHookServer::Reply>> replies(2);
    auto send = [&](std::size_t slot, std::string body) {
        LocalHookServer::Request request;
        request.method = "POST";
        request.path = request.target = "/hooks/claude";
        request.body = std::move(body);
        boost::asio::co_spawn(
            io, connector->handleHookRequest(request),
            [&replies, slot](std::exception_ptr, LocalHookServer::Reply reply) { replies[slot] = std::move(reply); });
    };
    send(0, event("Stop", R"(,"transcript_path":")" + transcript + "\""));
    testsupport::settle(io);
    send(1, event("UserPromptSubmit", R"(,"prompt":"second")"));
    testsupport::settle(io);
    release.set_value();
    ASSERT_TRUE(runUntil(io, [&] { return replies[0] && replies[1]; }));
    testsupport::settle(io);
    EXPECT_EQ(task(taskID)->status, TaskStatus::running) << "the later prompt wins";
    EXPECT_EQ(task(taskID)->lastMessage, "Done.");
}

TEST_F(Hooks, APermissionAskedAtTheComputerIsAnsweredFromThePhone) {
    auto reply = hook(
        event("PermissionRequest", R"(,"tool_name":"Bash","tool_use_id":"toolu_9","tool_input":{"command":"rm -rf build"})"));
    auto* held = std::get_if<std::shared_ptr<LocalHookServer::Hold>>(&reply);
    ASSERT_TRUE(held);
    EXPECT_EQ(task(taskID)->status, TaskStatus::waitingApproval);
    EXPECT_EQ(task(taskID)->pendingRequest->detail, "rm -rf build");
    runAwaitable(io, connector->answerApproval(taskID, "toolu_9", ApprovalDecision::allow));
    auto answer = runAwaitable(io, (*held)->box->value());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
    EXPECT_EQ(task(taskID)->status, TaskStatus::running);
    EXPECT_FALSE(task(taskID)->pendingRequest);

    // A denial on the hook path interrupts the session; the script's request already answered counts as late.
    auto second = hook(
        event("PermissionRequest", R"(,"tool_name":"Bash","tool_use_id":"toolu_10","tool_input":{"command":"x"})"));
    runAwaitable(io, connector->answerApproval(taskID, "toolu_10", ApprovalDecision::deny));
    EXPECT_EQ(
        runAwaitable(io, std::get<std::shared_ptr<LocalHookServer::Hold>>(second)->box->value()).body,
        R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"用户在手机上拒绝了"},"hookEventName":"PermissionRequest"}})");
    EXPECT_EQ(task(taskID)->status, TaskStatus::interrupted);
    EXPECT_EQ(failureOf(connector->answerApproval(taskID, "toolu_10", ApprovalDecision::allow)), "这条审批已经处理过了");
}

TEST_F(Hooks, TheStartUpSweepAndThePresenceChecks) {
    const std::string recent = RandomID::uuid(), old = RandomID::uuid();
    writeFile(claudeHome + "/projects/-a/" + recent + ".jsonl",
              jsonLine(R"({"type":"user","cwd":"/work/a","message":{"content":"recent work"}})"));
    writeFile(claudeHome + "/projects/-b/" + old + ".jsonl",
              jsonLine(R"({"type":"ai-title","aiTitle":"Old things","cwd":"/work/b"})"));
    const auto twoDaysAgo = std::chrono::system_clock::to_time_t(clock.now() - std::chrono::hours(48));
    std::filesystem::last_write_time(claudeHome + "/projects/-b/" + old + ".jsonl",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
    (void)twoDaysAgo;
    runAwaitable(io, connector->sweepComputerSessions());
    // The manual clock stands still: "recent" is judged against its own time.
    auto sessions = runAwaitable(io, connector->sessionsSnapshot());
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.at(old).title, "Old things");
    EXPECT_EQ(sessions.at(old).titleSource, ClaudeTitleSource::generated);
    EXPECT_EQ(sessions.at(recent).title, "recent work");
    EXPECT_EQ(sessions.at(recent).origin, TaskOrigin::desktop);
    ASSERT_TRUE(task("claude:" + recent));

    // A transcript gone at two checks in a row takes its task along.
    hook(R"({"hook_event_name":"UserPromptSubmit","session_id":")" + recent + R"(","transcript_path":")" + claudeHome +
         "/projects/-a/" + recent + R"(.jsonl"})");
    std::filesystem::remove(claudeHome + "/projects/-a/" + recent + ".jsonl");
    // Two waits on the clock: the presence checks and the running session's turn-end check.
    ASSERT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 2; }));
    clock.advance(std::chrono::seconds(15));
    // The first check looks at the disk on the pool; the clock moves on only once its loop waits again.
    ASSERT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 2; }));
    EXPECT_TRUE(task("claude:" + recent));
    clock.advance(std::chrono::seconds(15));
    EXPECT_TRUE(runUntil(io, [&] { return !task("claude:" + recent); }));
    EXPECT_TRUE(task("claude:" + old));
}

TEST_F(Hooks, PresenceChecksPauseWithoutSessionsAndKeepTheirBeat) {
    using namespace std::chrono_literals;
    const auto start = clock.steadyNow();
    runAwaitable(io, connector->sweepComputerSessions());
    EXPECT_TRUE(testsupport::runUntilIdle(io));
    EXPECT_EQ(clock.sleeperCount(), 0u) << "no session: nothing to check, nothing waits";
    clock.advance(100s);

    const std::string transcript = claudeHome + "/projects/-p/" + sessionID + ".jsonl";
    writeFile(transcript, jsonLine(R"({"type":"user","message":{"content":"go"}})"));
    hook(event("Stop", R"(,"transcript_path":")" + transcript + "\""));
    ASSERT_TRUE(task(taskID));
    ASSERT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 1; }));
    EXPECT_EQ(clock.nextDeadline(), start + 105s) << "the checks keep the beat they had";
    clock.advance(5s);
    ASSERT_TRUE(runUntil(io, [&] { return clock.nextDeadline() == start + 120s; }));

    // Its transcript goes: gone at two checks in a row, the session goes, and the checks pause again.
    std::filesystem::remove(transcript);
    clock.advance(15s);
    ASSERT_TRUE(runUntil(io, [&] { return clock.nextDeadline() == start + 135s; }));
    EXPECT_TRUE(task(taskID));
    clock.advance(15s);
    EXPECT_TRUE(runUntil(io, [&] { return !task(taskID) && clock.sleeperCount() == 0; }));
}

TEST_F(Hooks, TurnEndsAndTitlesFromTheTranscript) {
    const std::string transcript = claudeHome + "/projects/-p/" + sessionID + ".jsonl";
    writeFile(transcript, jsonLine(R"({"type":"user","message":{"content":"go"}})"));
    hook(event("UserPromptSubmit", R"(,"prompt":"go","transcript_path":")" + transcript + "\""));
    EXPECT_EQ(task(taskID)->status, TaskStatus::running);
    // The title refresh reads the transcript at once (delays {0}); an AI title arrives later.
    writeFile(transcript, jsonLine(R"({"type":"ai-title","aiTitle":"Build the thing"})") +
                              jsonLine(R"({"type":"system","subtype":"stop_hook_summary","timestamp":")" +
                                       ClaudeConnector::formatTime(clock.now()) + "\"}"));
    hook(event("Stop", R"(,"transcript_path":")" + transcript + "\""));
    EXPECT_TRUE(runUntil(io, [&] { return task(taskID)->title == "Build the thing"; }));

    hook(event("UserPromptSubmit", R"(,"prompt":"more","transcript_path":")" + transcript + "\""));
    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(runUntil(io, [&] { return task(taskID)->status == TaskStatus::completed; }));
}

TEST_F(Hooks, TrimmingKeepsTheNewest200) {
    for (int i = 0; i < 201; ++i) {
        sessionID = RandomID::uuid();
        hook(event("UserPromptSubmit", R"(,"prompt":"p")"));
        clock.advance(std::chrono::seconds(1));
        if (i == 0) taskID = "claude:" + sessionID;
    }
    EXPECT_EQ(runAwaitable(io, connector->sessionsSnapshot()).size(), 200u);
    EXPECT_TRUE(runUntil(io, [&] { return !task(taskID); }));
}

TEST(ClaudeConnectorRules, RecordsAndIds) {
    Session session;
    session.sessionID = "s";
    session.projectPath = "/home/u/proj/";
    session.status = TaskStatus::completed;
    session.failureDiagnosis = FailureDiagnosis::notSignedIn();
    session.model = "sonnet";
    session.chosenModel = "opus";
    auto record = ClaudeConnector::taskRecord(session);
    EXPECT_EQ(record.id, "claude:s");
    EXPECT_EQ(record.projectName, "proj");
    EXPECT_FALSE(record.diagnosis);
    EXPECT_EQ(record.model, "opus");
    session.status = TaskStatus::failed;
    EXPECT_EQ(ClaudeConnector::taskRecord(session).diagnosis, FailureDiagnosis::notSignedIn());
    const std::string uuid = RandomID::uuid();
    EXPECT_EQ(ClaudeConnector::sessionID("claude:" + uuid), uuid);
    EXPECT_EQ(ClaudeConnector::sessionID(uuid), uuid);
    EXPECT_THROW(ClaudeConnector::sessionID("claude:"), ConnectorError);
    EXPECT_TRUE(ClaudeModelFacts::isNewerVersion({4, 6, 1}, {4, 6}));
    EXPECT_FALSE(ClaudeModelFacts::isNewerVersion({4, 5}, {4, 6}));
    EXPECT_FALSE(ClaudeModelFacts::isNewerVersion({4, 6}, {4, 6}));
}

TEST(ClaudeConnectorRules, TurnInput) {
    EXPECT_EQ(ClaudeConnector::imageMediaType("a/photo.PNG"), "image/png");
    for (const char* name : {"photo.jpeg", "photo.JPG", "photo", "photo.bmp"})
        EXPECT_EQ(ClaudeConnector::imageMediaType(name), "image/jpeg");
    EXPECT_EQ(ClaudeConnector::userMessageLine("  ", {}),
              R"({"message":{"content":[{"text":"  ","type":"text"}],"role":"user"},"type":"user"})"
              "\n");
    EXPECT_EQ(
        ClaudeConnector::userMessageLine("", {{{1, 2}, "image/png"}}),
        R"({"message":{"content":[{"source":{"data":"AQI=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})"
        "\n");
    Session session;
    ClaudeConnector::applyPromptTitle(session, "", true);
    EXPECT_EQ(session.title, "图片");
    ClaudeConnector::applyPromptTitle(session, "line one\nline two", false);
    EXPECT_EQ(session.title, "line one\nline two");
    EXPECT_EQ(session.titleSource, ClaudeTitleSource::prompt);

    std::vector<ModelOption> options = {{"opus", "Opus", std::vector<std::string>{"low", "high"}, std::nullopt},
                                        {"haiku", "Haiku", std::nullopt, std::nullopt}};
    using V = std::pair<std::optional<std::string>, std::optional<std::string>>;
    EXPECT_EQ(ClaudeConnector::validateModelAndEffort(std::nullopt, std::nullopt, nullptr, {}), V());
    Session chosen;
    chosen.chosenModel = "opus";
    chosen.chosenEffort = "high";
    EXPECT_EQ(ClaudeConnector::validateModelAndEffort(std::nullopt, std::nullopt, &chosen, options), V("opus", "high"));
    chosen.chosenEffort = "max";
    EXPECT_EQ(ClaudeConnector::validateModelAndEffort(std::nullopt, std::nullopt, &chosen, options), V("opus", std::nullopt));
    Session seen;
    seen.model = "claude-opus-4-6-20260101";
    EXPECT_EQ(ClaudeConnector::validateModelAndEffort(std::nullopt, "low", &seen, options), V(std::nullopt, "low"));
    EXPECT_THROW(ClaudeConnector::validateModelAndEffort(std::nullopt, "low", nullptr, {}), ConnectorError);
}

TEST(ClaudeConnectorRules, LateAnswerTexts) {
    PendingRequest request;
    request.summary = "Bash";
    EXPECT_EQ(ClaudeConnector::approvalText(request), "已批准：Bash，请继续。");
    request.detail = "  ls -la  \nsecond";
    EXPECT_EQ(ClaudeConnector::approvalText(request), "已批准：Bash · ls -la…，请继续。");
    EXPECT_EQ(ClaudeConnector::answerText(ApprovalDecision::deny, {}, request), std::nullopt);
    std::vector<PendingQuestion> questions = {PendingQuestion::make("0", "Colour？", std::nullopt, false, {}),
                                              PendingQuestion::make("1", "Size?", std::nullopt, false, {}),
                                              PendingQuestion::make("2", "Name", std::nullopt, false, {})};
    EXPECT_EQ(ClaudeConnector::questionsAnswerText(questions, {{"0", {"red", " blue "}}, {"1", {"L"}}, {"2", {"x"}}}),
              "Colour？red, blue\nSize? L\nName：x");
    EXPECT_EQ(ClaudeConnector::questionsAnswerText({questions[0]}, {{"0", {"red"}}}), "red");
    EXPECT_EQ(ClaudeConnector::questionsAnswerText(questions, {{"0", {" "}}}), std::nullopt);
}

}  // namespace
}  // namespace wendro
