// The client and the connector over a real child process that plays an app-server (tests/fixtures/
// codex-scripted) for what the real one cannot be made to do: exit in the middle of a request,
// write a line longer than the limit, use odd request ids, fail turns with given error codes.
#include "WendroConnectors/Codex/CodexConnector.hpp"
#include "WendroConnectors/Codex/CodexSubprocess.hpp"

#include "Support/RecordingConnectorStore.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>

namespace wendro {
namespace {

asio::awaitable<void> collect(CodexEventStream* stream, std::vector<CodexAppServerEvent>* out) {
    try {
        while (auto event = co_await stream->next()) out->push_back(std::move(*event));
    } catch (...) {
    }
}

// Starts through another launcher and keeps sight of each process without holding it.
struct WatchingLauncher final : CodexProcessLauncher {
    explicit WatchingLauncher(std::shared_ptr<CodexProcessLauncher> inner) : base(std::move(inner)) {}
    std::shared_ptr<CodexProcessHandle> launch(const asio::any_io_executor& executor) override {
        auto handle = base->launch(executor);
        started.push_back(handle);
        return handle;
    }
    std::shared_ptr<CodexProcessLauncher> base;
    std::vector<std::weak_ptr<CodexProcessHandle>> started;
};

class ScriptedAppServerTest : public ::testing::Test {
protected:
    boost::asio::io_context io;
    ManualClock clock;
    std::shared_ptr<ConnectorRegistry> registry = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
    std::shared_ptr<testsupport::RecordingConnectorStore> store;
    std::shared_ptr<CodexAppServer> server;
    std::shared_ptr<CodexConnector> connector;
    std::unique_ptr<CodexEventStream> stream;
    std::vector<CodexAppServerEvent> events;

    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        store = std::make_shared<testsupport::RecordingConnectorStore>(io.get_executor(), registry);
    }
    void TearDown() override {
        if (connector) run(connector->stop());
        if (server) run(server->stop());
        testsupport::settle(io);
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    bool runUntil(const std::function<bool()>& done) { return testsupport::runUntil(io, done); }

    std::shared_ptr<WatchingLauncher> launcher;

    std::shared_ptr<CodexAppServer> makeServer(const std::string& scenario) {
        auto subprocess = std::make_shared<CodexSubprocessLauncher>();
        subprocess->executablePath = "/usr/bin/node";
        subprocess->arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/codex-scripted/app-server.mjs", scenario};
        subprocess->clock = &systemClock();
        launcher = std::make_shared<WatchingLauncher>(subprocess);
        return CodexAppServer::create(io.get_executor(), launcher, CodexAppServer::Configuration{.clientVersion = "1"}, clock);
    }
    // The client alone, its events collected.
    void startServer(const std::string& scenario) {
        server = makeServer(scenario);
        stream = run(server->events());
        asio::co_spawn(io, collect(stream.get(), &events), asio::detached);
        run(server->start());
        run(server->awaitReady());
    }
    void startConnector(const std::string& scenario) {
        server = makeServer(scenario);
        connector = CodexConnector::create(io.get_executor(), server, store, clock, nullptr, nullptr,
                                           std::make_shared<TaskContextRegistry>(), false);
        run(connector->start());
        run(server->awaitReady());
    }
    std::vector<std::string> notificationMethods() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.value == CodexAppServerEvent::Case::notification) out.push_back(e.notification->method);
        return out;
    }
};

TEST_F(ScriptedAppServerTest, AnExitInTheMiddleOfARequestFailsItAndSchedulesARestart) {
    startConnector("exit-mid-request");
    try {
        run(connector->startTask("/work", "hello", {}));
        ADD_FAILURE() << "the start succeeded";
    } catch (const CodexAppServerError& error) {
        EXPECT_EQ(error.reason(), CodexAppServerError::Reason::processExited);
        EXPECT_EQ(error.message(), "Codex app-server 在 在途请求 应答前退出了");
    }
    ASSERT_TRUE(runUntil([&] { return connector->status().phase == CodexConnector::Status::Phase::restarting; }));
    const auto status = connector->status();
    EXPECT_EQ(status.restartAfter, 3);
    EXPECT_EQ(status.detail, "fatal: the scripted app-server gave up");
    clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(runUntil([&] { return connector->status().phase == CodexConnector::Status::Phase::ready; }));
    EXPECT_EQ(connector->status().generation, 2);
}

TEST_F(ScriptedAppServerTest, StopReturnsOnceTheReaderHasLetGoOfTheProcess) {
    startServer("turn-errors");
    ASSERT_EQ(launcher->started.size(), 1u);
    run(server->stop());
    EXPECT_TRUE(launcher->started[0].expired()) << "the read loop still holds the process after stop";
    EXPECT_FALSE(run(server->isRunning()));

    run(server->start());
    run(server->awaitReady());
    ASSERT_EQ(launcher->started.size(), 2u);
    run(server->stop());
    EXPECT_TRUE(launcher->started[1].expired()) << "a started-again server's end is awaited too";
}

TEST_F(ScriptedAppServerTest, ALineLongerThanTheLimitIsDroppedAndReadingGoesOn) {
    startServer("long-line");
    ASSERT_TRUE(runUntil([&] { return !notificationMethods().empty(); }));
    EXPECT_EQ(notificationMethods(), (std::vector<std::string>{"after/longLine"}));
    EXPECT_TRUE(run(server->isRunning()));
}

TEST_F(ScriptedAppServerTest, OddRequestIdsAreAnsweredInTheirOwnForm) {
    startServer("odd-ids");
    std::vector<CodexServerRequest> requests;
    ASSERT_TRUE(runUntil([&] {
        requests.clear();
        for (const auto& e : events)
            if (e.value == CodexAppServerEvent::Case::serverRequest) requests.push_back(*e.request);
        return requests.size() == 3;
    }));
    EXPECT_EQ(requests[0].id.key(), "$abc");
    EXPECT_EQ(requests[1].id.key(), "#-5");
    EXPECT_EQ(requests[2].id.key(), "#0");
    for (const auto& request : requests) {
        run(server->respond(request.id.key(), JSONValue::object({{"decision", "decline"}})));
    }
    ASSERT_TRUE(runUntil([&] {
        auto methods = notificationMethods();
        return std::count(methods.begin(), methods.end(), "answered") == 3;
    }));
    std::vector<std::string> ids;
    for (const auto& e : events) {
        if (e.value == CodexAppServerEvent::Case::notification && e.notification->method == "answered") {
            ids.push_back(e.notification->params["id"]->serialized());
            EXPECT_EQ(e.notification->params["result"]->serialized(), R"({"decision":"decline"})");
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{R"("abc")", "-5", "0"}));
}

TEST_F(ScriptedAppServerTest, TurnErrorCodesBecomeDiagnoses) {
    startConnector("turn-errors");
    struct Case {
        const char* code;
        FailureDiagnosis diagnosis;
    };
    for (const Case& c : {Case{"unauthorized", FailureDiagnosis::signInExpired()},
                          Case{"rateLimitExceeded", FailureDiagnosis::usageLimit(std::nullopt)}}) {
        const auto outcome = run(connector->startTask("/work", c.code, {}));
        const std::string id = outcome.taskId;
        ASSERT_TRUE(runUntil([&] {
            auto task = store->taskNow(id);
            return task && task->status == TaskStatus::failed && !store->hasLiveOwner(id);
        })) << c.code;
        auto task = store->taskNow(id);
        EXPECT_EQ(task->diagnosis, c.diagnosis) << c.code;
        EXPECT_EQ(task->lastMessage, std::string("scripted ") + c.code);
        EXPECT_FALSE(store->hasLiveOwner(id));
    }
}

}  // namespace
}  // namespace wendro
