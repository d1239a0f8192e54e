#include "WendroConnectors/Codex/CodexAppServer.hpp"

#include "CodexTestSupport.hpp"
#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using codextest::ScriptedLauncher;
using codextest::ScriptedProcess;
using Case = CodexAppServerEvent::Case;

asio::awaitable<void> collect(CodexEventStream* stream, std::vector<CodexAppServerEvent>* out) {
    try {
        while (auto event = co_await stream->next()) out->push_back(std::move(*event));
    } catch (...) {
    }
}

// Captures the outcome of a request started in the background.
struct Outcome {
    std::optional<JSONValue> value;
    std::optional<std::string> error;
    bool done() const { return value || error; }
};

asio::awaitable<void> capture(asio::awaitable<JSONValue> work, std::shared_ptr<Outcome> out) {
    try {
        out->value = co_await std::move(work);
    } catch (const std::exception& e) {
        out->error = e.what();
    }
}

class CodexAppServerTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    ManualClock clock;
    std::shared_ptr<ScriptedLauncher> launcher = std::make_shared<ScriptedLauncher>();
    CodexAppServer::Configuration configuration{.clientName = "Wendro", .clientVersion = "1.0.5"};
    std::shared_ptr<CodexAppServer> server;
    std::unique_ptr<CodexEventStream> stream;
    std::vector<CodexAppServerEvent> events;

    void make() {
        server = CodexAppServer::create(io.get_executor(), launcher, configuration, clock);
        stream = run(server->events());
        asio::co_spawn(io, collect(stream.get(), &events), asio::detached);
    }
    void TearDown() override {
        if (server) run(server->stop());
        settle();
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    void settle() { testsupport::settle(io); }
    std::shared_ptr<Outcome> background(asio::awaitable<JSONValue> work) {
        auto out = std::make_shared<Outcome>();
        asio::co_spawn(io, capture(std::move(work), out), asio::detached);
        settle();
        return out;
    }
    std::vector<Case> cases() const {
        std::vector<Case> out;
        for (const auto& e : events) out.push_back(e.value);
        return out;
    }
    void startReady() {
        if (!server) make();
        run(server->start());
        run(server->awaitReady());
        settle();
    }
};

TEST_F(CodexAppServerTest, HandshakeThenRequestsWithIdsThatContinueAcrossRestarts) {
    startReady();
    auto& first = launcher->last();
    ASSERT_GE(first.lines.size(), 2u);
    EXPECT_EQ(first.lines[0], R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Wendro","version":"1.0.5"}}})");
    EXPECT_EQ(first.lines[1], R"({"method":"initialized"})");
    EXPECT_EQ(cases(), (std::vector<Case>{Case::started, Case::ready}));
    EXPECT_EQ(events[0].generation, 1);
    EXPECT_TRUE(run(server->isRunning()));

    EXPECT_EQ(run(server->request("model/list", JSONValue::object({{"limit", 50}}))).serialized(), "{}");
    EXPECT_EQ(first.requests("model/list").at(0).id, CodexRequestID::number(2));

    first.end(CodexProcessExit{1, "boom"});
    settle();
    ASSERT_EQ(events.back().value, Case::exited);
    EXPECT_EQ(events.back().exit, (CodexProcessExit{1, "boom"}));
    EXPECT_EQ(events.back().restartingIn, 3.0);
    auto waiting = background(server->request("model/list", std::nullopt));
    EXPECT_EQ(waiting->error, "Codex app-server 还没就绪");
    clock.advance(std::chrono::seconds(3));
    settle();
    ASSERT_EQ(launcher->processes.size(), 2u);
    EXPECT_EQ(launcher->last().requests("initialize").at(0).id, CodexRequestID::number(3));
    EXPECT_EQ(run(server->currentGeneration()), 2);
}

TEST_F(CodexAppServerTest, RepliesMatchByTheWholeIdAndLateOnesAreDropped) {
    launcher->responder = [](const CodexIncomingMessage& m, ScriptedProcess&) -> std::optional<ScriptedProcess::Answer> {
        if (m.method == "initialize") return ScriptedProcess::Answer{JSONValue::Object{}, {}};
        if (m.method == "fails") return ScriptedProcess::Answer{{}, std::pair<std::int64_t, std::string>{-32000, "no"}};
        return std::nullopt;
    };
    startReady();
    auto& process = launcher->last();
    auto answered = background(server->request("slow", std::nullopt));
    process.say(R"({"id":"2","result":1})");
    settle();
    EXPECT_FALSE(answered->done()) << "the text 2 is not the number 2";
    process.say(R"({"id":2,"result":5})");
    settle();
    EXPECT_EQ(answered->value, JSONValue(5));

    auto failed = background(server->request("fails", std::nullopt));
    settle();
    EXPECT_EQ(failed->error, "Codex 返回错误 -32000：no");

    auto timed = background(server->request("slow", std::nullopt, 2.5));
    clock.advance(std::chrono::milliseconds(2500));
    settle();
    EXPECT_EQ(timed->error, "Codex slow 等了 2 秒没有应答");
    process.say(R"({"id":4,"result":1})");
    settle();
    EXPECT_EQ(timed->error, "Codex slow 等了 2 秒没有应答") << "a late reply changes nothing";
}

TEST_F(CodexAppServerTest, RestartsBackOffToTheCapAndResetAfterAHealthyMinute) {
    launcher->failuresLeft = 6;
    make();
    run(server->start());
    std::vector<double> delays;
    for (int i = 0; i < 6; ++i) {
        settle();
        ASSERT_EQ(events.back().value, Case::exited);
        EXPECT_EQ(events.back().exit, (CodexProcessExit{-1, "无法启动 codex app-server"}));
        delays.push_back(*events.back().restartingIn);
        try {
            run(server->request("x", std::nullopt));
            ADD_FAILURE();
        } catch (const CodexAppServerError& e) {
            EXPECT_EQ(e.diagnosis(), FailureDiagnosis::agentNotInstalled()) << "the launch failure's diagnosis";
        }
        clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delays.back())));
    }
    EXPECT_EQ(delays, (std::vector<double>{3, 6, 12, 24, 48, 60}));
    settle();
    run(server->awaitReady());
    EXPECT_EQ(run(server->currentGeneration()), 7);

    launcher->last().end(CodexProcessExit{1, std::nullopt});
    settle();
    EXPECT_EQ(events.back().restartingIn, 60.0) << "a generation that did not last keeps the delay growing";
    clock.advance(std::chrono::seconds(60));
    settle();
    run(server->awaitReady());
    clock.advance(std::chrono::seconds(61));
    launcher->last().end(CodexProcessExit{1, std::nullopt});
    settle();
    EXPECT_EQ(events.back().restartingIn, 3.0) << "a healthy minute resets the delay";
}

TEST_F(CodexAppServerTest, StopFailsWhatIsInFlightAndCancelsARestart) {
    launcher->responder = [](const CodexIncomingMessage& m, ScriptedProcess&) -> std::optional<ScriptedProcess::Answer> {
        if (m.method == "initialize") return ScriptedProcess::Answer{JSONValue::Object{}, {}};
        return std::nullopt;
    };
    startReady();
    auto pending = background(server->request("slow", std::nullopt));
    run(server->stop());
    settle();
    EXPECT_EQ(pending->error, "Codex app-server 已停止");
    EXPECT_TRUE(launcher->last().terminated);
    EXPECT_EQ(cases().back(), Case::ready) << "stop emits nothing, and the old process's end is ignored";

    run(server->start());
    run(server->awaitReady());
    launcher->last().end(CodexProcessExit{1, std::nullopt});
    settle();
    run(server->stop());
    clock.advance(std::chrono::seconds(10));
    settle();
    EXPECT_EQ(launcher->processes.size(), 2u) << "no launch after a stop";
}

TEST_F(CodexAppServerTest, LinesAreCutAtNewlinesAndOverlongOnesAreDropped) {
    configuration.maxLineBytes = 64;
    startReady();
    auto& process = launcher->last();
    const std::string n1 = R"({"method":"a","params":{"threadId":"t"}})";
    process.sayRaw(n1 + "\n" + n1.substr(0, 10));
    process.sayRaw(n1.substr(10) + "\r\n\r\n\n");
    process.sayRaw(std::string(100, 'x'));
    process.sayRaw(std::string(10, 'x') + "\n" + R"({"method":"b"})" + "\n");
    process.say(R"({"neither":1})");
    settle();
    std::vector<std::string> methods;
    for (const auto& e : events) {
        if (e.value == Case::notification) methods.push_back(e.notification->method);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(CodexAppServerTest, ServerRequestsAreKeptBoundedAndAnEvictedOneIsDeclined) {
    startReady();
    auto& process = launcher->last();
    for (int i = 0; i < 65; ++i) {
        process.sayJSON(JSONValue::object({{"id", i},
                                           {"method", "item/commandExecution/requestApproval"},
                                           {"params", JSONValue::object({{"threadId", "t"}, {"turnId", "u"}})}}));
    }
    process.say(R"({"id":"x","method":"mcpServer/elicitation/request","params":{"threadId":"t"}})");
    settle();
    auto pending = run(server->pendingServerRequests());
    ASSERT_EQ(pending.size(), 64u);
    EXPECT_EQ(pending.front().id.key(), "#2");
    auto answers = process.answers();
    ASSERT_EQ(answers.size(), 2u) << "both evicted requests are answered";
    EXPECT_EQ(answers[0].id, CodexRequestID::number(0));
    EXPECT_EQ(answers[0].result.serialized(), R"({"decision":"decline"})");
    EXPECT_EQ(answers[1].id, CodexRequestID::number(1));

    process.say(R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":2.0}})");
    process.say(R"({"method":"serverRequest/resolved","params":{"threadId":"t","requestId":"x"}})");
    settle();
    EXPECT_FALSE(run(server->serverRequest("#2")));
    EXPECT_FALSE(run(server->serverRequest("$x")));
    EXPECT_TRUE(run(server->serverRequest("#3")));

    run(server->respond("#3", JSONValue::object({{"decision", "accept"}})));
    EXPECT_EQ(process.answers().back().result.serialized(), R"({"decision":"accept"})");
    try {
        run(server->respond("#3", JSONValue::object({})));
        ADD_FAILURE();
    } catch (const CodexAppServerError& e) {
        EXPECT_EQ(e.reason(), CodexAppServerError::Reason::unknownRequest);
        EXPECT_EQ(e.message(), "没有挂起的 Codex 请求 #3");
    }

    process.say(R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u","status":"completed"}}})");
    settle();
    EXPECT_TRUE(run(server->pendingServerRequests()).empty()) << "a finished turn drops its requests";
}

TEST_F(CodexAppServerTest, FileChangesReachTheApprovalOfTheirItem) {
    startReady();
    auto& process = launcher->last();
    process.say(
        R"({"method":"item/started","params":{"threadId":"t","item":{"id":"i1","type":"fileChange","changes":[{"path":"/p/a.txt","kind":"add","diff":"+a"}]}}})");
    process.say(R"({"method":"item/completed","params":{"threadId":"t","item":{"id":"i1","type":"fileChange","changes":[]}}})");
    process.say(R"({"id":9,"method":"item/fileChange/requestApproval","params":{"threadId":"t","itemId":"i1"}})");
    settle();
    auto request = run(server->serverRequest("#9"));
    ASSERT_TRUE(request);
    ASSERT_EQ(request->fileChanges.size(), 1u) << "an item without changes keeps the cached ones";
    EXPECT_EQ(request->fileChanges[0].path, "/p/a.txt");
}

TEST_F(CodexAppServerTest, RunningControlledThreadsAreResumedAfterARestart) {
    startReady();
    auto& first = launcher->last();
    for (const char* id : {"A", "B", "C"}) {
        run(server->request("turn/start", JSONValue::object({{"threadId", id}})));
        first.sayJSON(
            JSONValue::object({{"method", "turn/started"},
                               {"params", JSONValue::object({{"threadId", id}, {"turn", JSONValue::object({{"id", "u"}})}})}}));
    }
    settle();
    run(server->releaseThread("C"));
    EXPECT_EQ(run(server->runningThreadIDs()), (std::vector<std::string>{"A", "B"}));
    first.end(CodexProcessExit{1, std::nullopt});
    settle();
    clock.advance(std::chrono::seconds(3));
    settle();
    run(server->awaitReady());
    settle();
    EXPECT_EQ(cases(),
              (std::vector<Case>{Case::started, Case::ready, Case::notification, Case::notification, Case::notification,
                                 Case::exited, Case::started, Case::ready, Case::resumingAfterRestart}));
    EXPECT_EQ(events.back().threadIds, (std::vector<std::string>{"A", "B"}));
    auto resumes = launcher->last().requests("thread/resume");
    ASSERT_EQ(resumes.size(), 2u);
    EXPECT_EQ(resumes[0].params.serialized(), R"({"threadId":"A"})");
    EXPECT_EQ(resumes[1].params.serialized(), R"({"threadId":"B"})");
}

TEST_F(CodexAppServerTest, TheThreadTableNeverEvictsAControlledThread) {
    startReady();
    run(server->noteThread("kept"));
    for (int i = 0; i < 300; ++i) run(server->markThreadIdle("t" + std::to_string(i)));
    EXPECT_TRUE(run(server->threadState("kept")));
    EXPECT_FALSE(run(server->threadState("t0")));
    EXPECT_TRUE(run(server->threadState("t299")));
}

TEST_F(CodexAppServerTest, ANewSubscriberEndsTheOldStream) {
    startReady();
    auto second = run(server->events());
    settle();
    const auto before = events.size();
    launcher->last().say(R"({"method":"x"})");
    settle();
    EXPECT_EQ(events.size(), before) << "the first stream ended";
    stream.reset();
    settle();
    std::vector<CodexAppServerEvent> seen;
    asio::co_spawn(io, collect(second.get(), &seen), asio::detached);
    settle();
    ASSERT_EQ(seen.size(), 1u) << "ending the old stream did not detach the new one";
}

}  // namespace
}  // namespace wendro
