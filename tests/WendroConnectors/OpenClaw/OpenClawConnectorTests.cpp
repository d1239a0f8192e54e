#include "WendroConnectors/OpenClaw/OpenClawConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectors/OpenClaw/ScriptedGateway.hpp"

#include "Support/RecordingConnectorStore.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace wendro {
namespace {

using testing::ScriptedGateway;
using testsupport::runAwaitable;
using testsupport::runUntil;
using namespace std::chrono_literals;
using Status = ConnectorInfo::Status;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

std::int64_t millisecondsOf(Clock::WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct ConnectorTest : ::testing::Test {
    boost::asio::io_context io;
    ManualClock manualClock;  // goes before the context: what still sleeps on it is dropped while the context lives
    std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    std::shared_ptr<WebSocketTransport> transport = std::make_shared<EventLoopWebSocketTransport>(
        EventLoopWebSocketTransport::local());
    std::shared_ptr<testsupport::RecordingConnectorStore> store;
    std::shared_ptr<OpenClawConnector> connector;
    std::vector<OpenClawConnector::Health> health;
    int port = 0;

    static OpenClawConnector::Timing fast() {
        return {.initialBackoff = 0.05,
                .maxBackoff = 0.2,
                .refreshDelay = 0.05,
                .refreshRetryDelay = 0.1,
                .requestTimeout = 5,
                .challengeTimeout = 0.5,
                .pingInterval = 0,
                .stableConnection = 60};
    }

    void make(Clock& clock, OpenClawConnector::Timing timing = fast()) {
        store = std::make_shared<testsupport::RecordingConnectorStore>(io.get_executor(), registry);
        auto onHealth = [this](Status status, std::optional<std::string> error) -> asio::awaitable<void> {
            health.emplace_back(status, std::move(error));
            co_return;
        };
        connector = OpenClawConnector::create(
            io.get_executor(), store,
            [this] {
                return OpenClawConfig{port, "tok", std::nullopt, "/claw/workspace"};
            },
            transport, "1.0.5", onHealth, clock, timing);
    }
    void TearDown() override {
        if (connector) runAwaitable(io, connector->shutdown());
    }
    std::optional<TaskRecord> task(const std::string& id) { return store->taskNow(id); }
    bool connected() { return runAwaitable(io, connector->isConnected()); }
    // Connected, and the sessions and approvals loaded.
    void waitConnected() {
        ASSERT_TRUE(runUntil(io, [&] { return !health.empty() && health.back().first == Status::ok; }));
    }
    template <class T>
    std::string failureText(asio::awaitable<T> work) {
        try {
            runAwaitable(io, std::move(work));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(ConnectorTest, AConnectionLoadsSessionsAndApprovalsAndReportsHealth) {
    const auto now = std::chrono::system_clock::now();
    const std::string recent = std::to_string(millisecondsOf(now) - 60'000);
    ScriptedGateway gateway(R"({"replies":{
        "sessions.subscribe":{"error":{"code":"INVALID_REQUEST","message":"unknown params"},"onlyWithParams":true},
        "sessions.list":{"payload":{"sessions":[
            {"key":"s1","label":"  desk work ","updatedAt":)" +
                            recent + R"(,"status":"done","lastMessagePreview":"all done","workspaceDir":"/p/one"},
            {"key":"s2","archived":true,"updatedAt":)" +
                            recent + R"(},
            {"key":"s3","updatedAt":1000,"status":"running"}]}},
        "exec.approval.list":{"payload":{"approvals":[
            {"id":"a1","request":{"command":"  make install ","sessionKey":"s1","cwd":"/p/one"}},
            {"id":"a2","request":{"sessionKey":"s1"},"expiresAtMs":1}]}}}})");
    port = gateway.port;
    make(systemClock());
    connector->start();
    connector->start();
    waitConnected();
    ASSERT_TRUE(runUntil(io, [&] { return task("openclaw:s1").has_value(); }));
    gateway.poll();
    EXPECT_EQ(gateway.connections, 1) << "two starts make one loop";
    EXPECT_EQ(gateway.methods(), (std::vector<std::string>{"connect", "sessions.subscribe", "sessions.subscribe",
                                                           "sessions.list", "exec.approval.list"}));
    EXPECT_EQ(gateway.requests("sessions.subscribe")[1]["params"]->serialized(), "{}");
    EXPECT_EQ(gateway.requests("sessions.list")[0]["params"]->serialized(),
              R"({"includeDerivedTitles":true,"includeLastMessage":true,"limit":200})");
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(health.back(), (OpenClawConnector::Health{Status::ok, std::nullopt}));

    TaskRecord s1 = *task("openclaw:s1");
    EXPECT_EQ(s1.title, "desk work");
    EXPECT_EQ(s1.projectPath, "/p/one");
    EXPECT_EQ(s1.projectName, "one");
    EXPECT_EQ(s1.status, TaskStatus::waitingApproval);
    EXPECT_EQ(s1.origin, TaskOrigin::desktop);
    EXPECT_TRUE(s1.controllable);
    EXPECT_EQ(s1.lastMessage, "all done");
    ASSERT_TRUE(s1.pendingRequest);
    EXPECT_EQ(s1.pendingRequest->id, "a1");
    EXPECT_EQ(s1.pendingRequest->summary, "make install");
    EXPECT_EQ(s1.pendingRequest->detail, "目录：/p/one");
    EXPECT_FALSE(task("openclaw:s2")) << "archived";
    EXPECT_FALSE(task("openclaw:s3")) << "older than a week";
    auto approvals = runAwaitable(io, connector->approvals());
    EXPECT_EQ(approvals.size(), 1u) << "the expired one is not admitted";

    // The gateway resolves it itself; the pending request leaves the task.
    gateway.sendEvent("exec.approval.resolved", R"({"id":"a1"})");
    ASSERT_TRUE(runUntil(io, [&] { return task("openclaw:s1")->status == TaskStatus::completed; }));
    EXPECT_FALSE(task("openclaw:s1")->pendingRequest);

    // Stopped: the tasks stay, no longer controllable.
    runAwaitable(io, connector->shutdown());
    EXPECT_FALSE(task("openclaw:s1")->controllable);
}

TEST_F(ConnectorTest, PhoneOperations) {
    ScriptedGateway gateway(R"({"replies":{"sessions.create":{"payload":{"key":"k1","entry":{"workspaceDir":"  "}}}}})");
    port = gateway.port;
    make(systemClock());
    EXPECT_EQ(failureText(connector->startTask("/p", "hi", {"/tmp/a.png"})), "这个 Agent 暂不支持发图");
    EXPECT_EQ(failureText(connector->startTask("/p", "hi", {})), "OpenClaw Gateway 没有连上");
    connector->start();
    waitConnected();

    const std::string prompt(200, 'x');
    ConnectorOutcome outcome = runAwaitable(io, connector->startTask("   ", prompt, {}));
    EXPECT_EQ(outcome, (ConnectorOutcome{"openclaw:k1", true, true}));
    EXPECT_EQ(gateway.requests("sessions.create")[0]["params"]->serialized(), "{}");
    TaskRecord started = *task("openclaw:k1");
    EXPECT_EQ(started.title, std::string(80, 'x'));
    EXPECT_EQ(started.projectPath, "/claw/workspace") << "a blank workspaceDir in the reply does not count";
    EXPECT_EQ(started.origin, TaskOrigin::watch);
    EXPECT_EQ(started.status, TaskStatus::running);

    runAwaitable(io, connector->followUp("openclaw:k1", "again", {}));
    auto sends = gateway.requests("chat.send");
    ASSERT_EQ(sends.size(), 2u);
    const std::string first = *sends[0].valueAtPath({"params", "idempotencyKey"})->stringValue();
    const std::string second = *sends[1].valueAtPath({"params", "idempotencyKey"})->stringValue();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_NE(first, second);
    EXPECT_EQ(*sends[1].valueAtPath({"params", "message"})->stringValue(), "again");

    // A key the connector does not know: sent all the same, and the list is asked for.
    EXPECT_EQ(runAwaitable(io, connector->followUp("openclaw:elsewhere", "hello", {})).taskId, "openclaw:elsewhere");
    EXPECT_TRUE(runUntil(io, [&] { return !gateway.requests("sessions.list").empty(); }));
    EXPECT_EQ(failureText(connector->followUp("openclaw:  ", "x", {})), "任务 id 不合法：openclaw:  ");

    runAwaitable(io, connector->interrupt("k1"));
    EXPECT_EQ(gateway.requests("chat.abort")[0]["params"]->serialized(), R"({"sessionKey":"k1"})");

    // A folder the gateway does not take: the task runs in its workspace and says so.
    gateway.command(
        R"({"replies":{"sessions.create":{"error":{"code":"E","message":"cwd outside workspace"},"onlyWithParams":true,"payload":{"key":"k2"}}}})");
    EXPECT_EQ(runAwaitable(io, connector->startTask("/home/u/elsewhere", "hi", {})).taskId, "openclaw:k2");
    EXPECT_EQ(gateway.requests("sessions.create")[2]["params"]->serialized(), "{}");
    EXPECT_EQ(task("openclaw:k2")->projectPath, "/claw/workspace");
    EXPECT_EQ(task("openclaw:k2")->lastMessage,
              "OpenClaw 不能在 /home/u/elsewhere 里运行，这个任务改在它的工作区运行：/claw/workspace");

    gateway.command(R"({"replies":{"sessions.create":{"error":{"code":"E","message":"no room"}},"chat.abort":{"error":{}}}})");
    EXPECT_EQ(failureText(connector->startTask("/p", "hi", {})), "OpenClaw 拒绝了这个操作：no room");
    EXPECT_EQ(gateway.requests("sessions.create").size(), 5u) << "one retry without the folder";
    EXPECT_EQ(gateway.requests("sessions.create")[3]["params"]->serialized(), R"({"cwd":"/p"})");
    EXPECT_EQ(failureText(connector->interrupt("k1")), "OpenClaw 拒绝了这个操作：未知错误");
    EXPECT_EQ(failureText(connector->deleteDesktopSession("openclaw:k1")), "这个 Agent 不支持删除电脑端会话");
    EXPECT_EQ(failureText(connector->startTaskWithModel("/p", "hi", {}, ModelSelection{"m", std::nullopt})),
              "这个 agent 不能从手机选模型");
}

TEST_F(ConnectorTest, ChatEventsMoveTheMirrorAndListRequestsCoalesce) {
    ScriptedGateway gateway(R"({"replies":{"sessions.create":{"payload":{"key":"k1"}}}})");
    port = gateway.port;
    // The refresh delay passes only when the test moves the clock, so a loaded machine cannot
    // split the burst below into two refreshes.
    make(manualClock);
    connector->start();
    waitConnected();
    runAwaitable(io, connector->startTask("/p/w", "do it", {}));
    EXPECT_EQ(runAwaitable(io, connector->sessions()).at("k1").projectPath, "/p/w");
    EXPECT_EQ(task("openclaw:k1")->projectPath, "/p/w");
    auto status = [&] { return task("openclaw:k1")->status; };

    gateway.sendEvent(
        "chat",
        R"({"sessionKey":"k1","state":"final","message":{"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]}})");
    ASSERT_TRUE(runUntil(io, [&] { return status() == TaskStatus::completed; }));
    EXPECT_EQ(task("openclaw:k1")->lastMessage, "one\ntwo");
    EXPECT_EQ(task("openclaw:k1")->projectPath, "/p/w");
    gateway.sendEvent("chat", R"({"sessionKey":"k1","state":"error","errorMessage":"  "})");
    ASSERT_TRUE(runUntil(io, [&] { return status() == TaskStatus::failed; }));
    EXPECT_EQ(task("openclaw:k1")->lastMessage, "one\ntwo") << "a blank error keeps the last message";
    gateway.sendEvent("chat", R"({"sessionKey":"k1","state":"aborted"})");
    ASSERT_TRUE(runUntil(io, [&] { return status() == TaskStatus::interrupted; }));

    const std::size_t lists = gateway.requests("sessions.list").size();
    for (int i = 0; i < 3; ++i) gateway.sendEvent("sessions.changed", "{}");
    // Events are handled in order: once the one after the burst shows, the burst is in.
    gateway.sendEvent("chat", R"({"sessionKey":"k1","state":"delta"})");
    ASSERT_TRUE(runUntil(io, [&] { return status() == TaskStatus::running; }));
    manualClock.advance(std::chrono::milliseconds(50));  // the refresh delay
    ASSERT_TRUE(runUntil(io, [&] { return gateway.requests("sessions.list").size() > lists; }));
    EXPECT_EQ(gateway.requests("sessions.list").size(), lists + 1) << "one refresh for the burst";

    gateway.sendEvent("sessions.changed", R"({"session":{"key":"k1","archived":true}})");
    ASSERT_TRUE(runUntil(io, [&] { return !task("openclaw:k1"); }));
}

// With nothing listening, attempts follow after 1, 2, 4 … seconds up to the cap; the same failure
// is reported once.
TEST_F(ConnectorTest, AnUnreachableGatewayIsRetriedWithBackOff) {
    {
        ScriptedGateway gone;
        port = gone.port;
    }
    ManualClock& clock = manualClock;
    make(clock, {.initialBackoff = 1, .maxBackoff = 8, .pingInterval = 0});
    ::testing::internal::CaptureStderr();
    connector->start();
    std::vector<double> waits;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 1; }));
        waits.push_back(std::chrono::duration<double>(*clock.nextDeadline() - clock.steadyNow()).count());
        clock.advanceToNextDeadline();
    }
    ASSERT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 1; }));
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 8, 8}));
    // Seven failures the same way: logged the 1st, 2nd and 4th time, each saying so.
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (auto at = log.find("ERROR: OpenClaw Gateway 连接失败"); at != std::string::npos;
         at = log.find("ERROR: OpenClaw Gateway 连接失败", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find("OpenClaw Gateway 连接失败（同样的失败第 4 次，之后越记越少）："), std::string::npos) << log;
    ASSERT_EQ(health.size(), 1u);
    EXPECT_EQ(health[0], (OpenClawConnector::Health{Status::degraded,
                                                    "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(port) + "）"}));
    runAwaitable(io, connector->shutdown());
}

// A gateway that accepts and drops at once is not hammered every second.
TEST_F(ConnectorTest, AConnectionThatDropsAtOnceKeepsBackingOff) {
    ScriptedGateway gateway;
    port = gateway.port;
    ManualClock& clock = manualClock;
    make(clock, {.initialBackoff = 1, .maxBackoff = 8, .challengeTimeout = 1, .pingInterval = 0, .stableConnection = 60});
    connector->start();
    std::vector<double> waits;
    auto oks = [&] { return std::count(health.begin(), health.end(), OpenClawConnector::Health{Status::ok, std::nullopt}); };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(runUntil(io, [&] { return oks() == i + 1; }));
        gateway.command(R"({"close":1011,"reason":"overloaded"})");
        ASSERT_TRUE(runUntil(io, [&] { return !connected() && clock.sleeperCount() == 1; }));
        waits.push_back(std::chrono::duration<double>(*clock.nextDeadline() - clock.steadyNow()).count());
        clock.advanceToNextDeadline();
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4}));
    // Up for a while, then dropped: back to the first wait.
    ASSERT_TRUE(runUntil(io, [&] { return oks() == 4; }));
    clock.advance(std::chrono::seconds(61));
    gateway.command(R"({"close":1000})");
    ASSERT_TRUE(runUntil(io, [&] { return !connected() && clock.sleeperCount() == 1; }));
    EXPECT_EQ(std::chrono::duration<double>(*clock.nextDeadline() - clock.steadyNow()).count(), 1);
    runAwaitable(io, connector->shutdown());
}

TEST(OpenClawApprovals, ParsingAnApproval) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
    auto parse = [&](std::string_view text) { return OpenClawConnector::parseApproval(json(text), now); };
    auto a = parse(R"({"id":"a","request":{"sessionKey":"s","command":"  ls -la  "}})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, "ls -la");
    EXPECT_EQ(a->sessionKey, "s");
    EXPECT_EQ(a->cwd, std::nullopt);
    EXPECT_EQ(a->createdAt, now);
    EXPECT_EQ(a->expiresAt, std::nullopt);
    EXPECT_EQ(parse(R"({"id":"a","request":{"sessionKey":"s","commandArgv":["git",3,"push"]}})")->command, "git push");
    EXPECT_EQ(parse(R"({"id":"a","sessionKey":"s","request":{"command":" "}})")->command, "执行命令");
    EXPECT_EQ(parse(R"({"id":"a","request":{"systemRunPlan":{"sessionKey":"p","commandText":"make","cwd":"/w"}}})")->sessionKey,
              "p");
    EXPECT_EQ(parse(R"({"id":"a","request":{"systemRunPlan":{"sessionKey":"p","cwd":"/w"}}})")->cwd, "/w");
    EXPECT_FALSE(parse(R"({"id":"a","request":{"command":"x"}})")) << "no session anywhere";
    EXPECT_FALSE(parse(R"({"id":"","sessionKey":"s"})"));
    EXPECT_FALSE(parse(R"({"id":"a","sessionKey":"s","expiresAtMs":1800000000000})")) << "expires now";
    EXPECT_TRUE(parse(R"({"id":"a","sessionKey":"s","expiresAtMs":1800000000001})"));
    auto created = parse(R"({"id":"a","sessionKey":"s","createdAtMs":"2027-01-15T08:00:00.250Z"})");
    EXPECT_EQ(millisecondsOf(created->createdAt) % 1000, 250);
    EXPECT_EQ(parse(R"({"id":"a","sessionKey":"s","createdAtMs":-5})")->createdAt, now);
}

TEST(OpenClawApprovals, DecisionTexts) {
    using D = ApprovalDecision;
    EXPECT_EQ(OpenClawConnector::approvalDecision(D::allow, ApprovalAnswers{{"scope", {"以后都允许"}}}), "allow-always");
    EXPECT_EQ(OpenClawConnector::approvalDecision(D::allow, ApprovalAnswers{{"scope", {"只这一次"}}}), "allow-once");
    EXPECT_EQ(OpenClawConnector::approvalDecision(D::allow, ApprovalAnswers{{"scope", {"以后都允许", "只这一次"}}}),
              "allow-once");
    EXPECT_EQ(OpenClawConnector::approvalDecision(D::allow, std::nullopt), "allow-once");
    EXPECT_EQ(OpenClawConnector::approvalDecision(D::deny, ApprovalAnswers{{"scope", {"以后都允许"}}}), "deny");
    const PendingQuestion& scope = OpenClawConnector::scopeQuestion();
    EXPECT_EQ(scope.id, "scope");
    EXPECT_EQ(scope.options[1].description, "记进白名单，同样的命令以后不再问");
}

TEST(OpenClawSessions, RunStatusRule) {
    using S = TaskStatus;
    struct Case {
        std::optional<std::string> status;
        std::optional<bool> active;
        S expected;
    };
    const std::vector<Case> cases = {
        {"done", true, S::running},
        {std::nullopt, std::nullopt, S::idle},
        {"queued", std::nullopt, S::running},
        {"running", false, S::interrupted},
        {"done", false, S::completed},
        {"timeout", std::nullopt, S::failed},
        {"killed", std::nullopt, S::interrupted},
        {"paused", std::nullopt, S::idle},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpenClawConnector::runStatus(c.status, c.active), c.expected) << c.status.value_or("-");
}

}  // namespace
}  // namespace wendro
