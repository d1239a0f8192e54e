// The readiness question put to a Codex desktop bridge: the answer rule, and the probe against a
// loopback server standing in for the bridge.
#include "WendroConnectors/Codex/CodexBridgeProbe.hpp"

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace wendro {
namespace {

namespace asio = boost::asio;
using Response = LocalHookServer::Response;

TEST(CodexBridgeProbe, OnlyAReadyAnswerFromTheSameRunCounts) {
    struct Case {
        int status;
        std::string body;
        bool ready;
    };
    const std::vector<Case> cases = {
        {200, R"({"ready":true,"instance":"run-1"})", true},
        {200, R"({"extra":[1,2],"ready":true,"instance":"run-1","pid":7})", true},
        {200, R"({"ready":true,"instance":"run-2"})", false},
        {200, R"({"ready":true,"instance":"RUN-1"})", false},
        {200, R"({"ready":false,"instance":"run-1"})", false},
        {200, R"({"ready":"true","instance":"run-1"})", false},
        {200, R"({"ready":1,"instance":"run-1"})", false},
        {200, R"({"ready":null,"instance":"run-1"})", false},
        {200, R"({"instance":"run-1"})", false},
        {200, R"({"ready":true})", false},
        {200, R"({"ready":true,"instance":1})", false},
        {200, R"([{"ready":true,"instance":"run-1"}])", false},
        {200, R"("ready")", false},
        {200, "not json", false},
        {200, "", false},
        {201, R"({"ready":true,"instance":"run-1"})", false},
        {401, R"({"ready":true,"instance":"run-1"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codexBridgeAnswerIsReady(c.status, c.body, "run-1"), c.ready) << c.status << " " << c.body;
}

class BridgeStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        LocalHookServer::Settings settings;
        settings.supportDirectory = tmp.path();
        server = LocalHookServer::create(io.get_executor(), settings,
                                         [this](LocalHookServer::Request request) { return answer(this, std::move(request)); });
        port = server->start();
    }
    void TearDown() override {
        asio::co_spawn(io, server->stop(), asio::use_future).get();
        work.reset();
        runner.join();
    }

    static asio::awaitable<LocalHookServer::Reply> answer(BridgeStandIn* test, LocalHookServer::Request request) {
        test->seen = request.method + " " + request.path + " " + request.header("content-type").value_or("") + " " +
                     request.body;
        if (test->silent) co_return LocalHookServer::Hold::make(30, [] { return Response::noContent(); });
        if (request.header("authorization") != "Bearer " + std::string(32, 't')) co_return Response::text(401, "unauthorized");
        co_return Response::json(R"({"ready":true,"instance":"run-1"})");
    }

    bool probe(CodexBridgeDescriptor descriptor) {
        asio::io_context caller;
        return testsupport::runAwaitable(caller, probeCodexBridge(std::move(descriptor)));
    }
    CodexBridgeDescriptor descriptor(std::string token = std::string(32, 't'), std::string instance = "run-1") const {
        return CodexBridgeDescriptor{port, std::move(token), 1, 1, std::move(instance)};
    }

    testsupport::TempFolder tmp{"wendro-bridge-probe"};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<LocalHookServer> server;
    std::uint16_t port = 0;
    std::thread runner{[this] { io.run(); }};
    std::string seen;  // written on the server's thread, read after the probe returned
    bool silent = false;
};

TEST_F(BridgeStandIn, TheProbePostsWithTheBearerTokenAndChecksTheRun) {
    EXPECT_TRUE(probe(descriptor()));
    EXPECT_EQ(seen, "POST /status application/json {}");
    EXPECT_FALSE(probe(descriptor(std::string(32, 'x'))));
    EXPECT_FALSE(probe(descriptor(std::string(32, 't'), "run-2")));
}

TEST_F(BridgeStandIn, NoAnswerWithinASecondIsNo) {
    silent = true;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe(descriptor()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    auto closed = descriptor();
    asio::co_spawn(io, server->stop(), asio::use_future).get();
    closed.port = port;
    EXPECT_FALSE(probe(closed));
}

}  // namespace
}  // namespace wendro
