// The pieces of the Codex desktop bridge on their own: the invocation test, the line assembler,
// the real command's environment, a folder others can reach, an over-long line from a scripted
// app-server, and the bridge client against a loopback stand-in of the bridge.
#include "WendroConnectors/Codex/CodexBridgeClient.hpp"
#include "WendroConnectors/Codex/CodexBridgeInvocation.hpp"
#include "WendroConnectors/Codex/CodexDesktopBridgeHost.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wendro;
namespace fs = std::filesystem;
using Response = LocalHookServer::Response;

TEST(CodexBridgeInvocationTest, OnlyTheDesktopAppsAppServerChildIsBridged) {
    using Args = std::vector<std::string>;
    struct Case {
        Args arguments;
        bool appServer;
    };
    const Case cases[] = {
        {{"app-server"}, true},
        {{"-c", "model=\"o3\"", "app-server"}, true},
        {{"-cmodel=o3", "app-server"}, true},
        {{"--config=model=o3", "app-server"}, true},
        {{"--model", "gpt-6", "app-server"}, true},
        {{"--oss", "app-server"}, true},
        {{"--dangerously-bypass-approvals-and-sandbox", "app-server", "--listen"}, true},
        {{"--", "app-server"}, false},
        {{"--model"}, false},
        {{"exec", "app-server"}, false},
        {{"--unknown", "app-server"}, false},
        {{"--color=always", "app-server"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        EXPECT_EQ(CodexBridgeInvocation::isAppServer(c.arguments), c.appServer) << shown;
        EXPECT_EQ(CodexBridgeInvocation::shouldBridge(c.arguments, "com.openai.codex"), c.appServer) << shown;
        EXPECT_FALSE(CodexBridgeInvocation::shouldBridge(c.arguments, std::nullopt)) << shown;
        EXPECT_FALSE(CodexBridgeInvocation::shouldBridge(c.arguments, "com.openai.Codex")) << shown;
    }
}

TEST(CodexBridgeLineAssemblerTest, LinesWholeOnceAndOverlongOnesDropped) {
    CodexBridgeLineAssembler lines(8);
    EXPECT_EQ(lines.feed("{\"a\""), std::vector<std::string>{});
    EXPECT_EQ(lines.feed(":1}\n{}\n\r\n\n"), (std::vector<std::string>{"{\"a\":1}", "{}", "\r", ""}));
    // Nine bytes in three pieces: dropped up to its line end; the next line is whole again.
    EXPECT_EQ(lines.feed("123"), std::vector<std::string>{});
    EXPECT_EQ(lines.feed("456789"), std::vector<std::string>{});
    EXPECT_EQ(lines.feed("abc\nok\n"), std::vector<std::string>{"ok"});
    EXPECT_EQ(lines.feed("123456789\n12345678\n"), std::vector<std::string>{"12345678"});
}

TEST(CodexDesktopBridgeHostTest, TheRealCommandNeverSeesTheBridgesVariables) {
    auto cleaned = CodexDesktopBridgeHost::cleanedEnvironment({{"CODEX_CLI_PATH", "a"},
                                                               {"WENDRO_CODEX_REAL_CLI", "b"},
                                                               {"WENDRO_CODEX_BRIDGE_DIRECTORY", "c"},
                                                               {"CODEX_HOME", "/h"},
                                                               {"PATH", "/bin"}});
    EXPECT_EQ(cleaned, (std::map<std::string, std::string>{{"CODEX_HOME", "/h"}, {"PATH", "/bin"}}));
}

TEST(CodexDesktopBridgeHostTest, AFolderOthersCanReachStopsTheRunBeforeAnythingStarts) {
    testsupport::TempFolder root{"codex-bridge"};
    const fs::path directory = root / "bridge";
    fs::create_directory(directory);
    ::chmod(directory.c_str(), 0750);
    boost::asio::io_context io;
    CodexDesktopBridgeHost::Options options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", "touch " + (root / "started").string()};
    options.directory = directory;
    options.clock = &systemClock();
    auto host = CodexDesktopBridgeHost::create(io.get_executor(), options);
    EXPECT_THROW(testsupport::runAwaitable(io, host->run()), std::runtime_error);
    EXPECT_FALSE(fs::exists(root / "started"));
    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << "refused, not changed";
}

TEST(CodexDesktopBridgeHostTest, AnOverlongLineFromTheAppServerIsDroppedAndTheNextOneRouted) {
    testsupport::TempFolder root{"codex-bridge"};
    boost::asio::io_context io;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    CodexDesktopBridgeHost::Options options;
    options.executable = "/usr/bin/node";
    options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/codex-scripted/app-server.mjs", "long-line"};
    options.environment = {{"PATH", "/usr/bin:/bin"}};
    options.directory = root / "bridge";
    options.clock = &systemClock();
    options.desktopInput = in[0];
    options.desktopOutput = out[1];
    auto host = CodexDesktopBridgeHost::create(io.get_executor(), options);
    std::optional<std::int32_t> status;
    auto run = [](std::shared_ptr<CodexDesktopBridgeHost> h,
                  std::optional<std::int32_t>* result) -> boost::asio::awaitable<void> { *result = co_await h->run(); };
    boost::asio::co_spawn(io, run(host, &status), boost::asio::detached);
    const std::string hello = "{\"method\":\"initialize\",\"id\":0}\n{\"method\":\"initialized\"}\n";
    ASSERT_EQ(::write(in[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    testsupport::PipeLines desktop(out[0]);
    std::vector<std::string> seen;
    ASSERT_TRUE(testsupport::runUntil(io, [&] {
        while (auto line = desktop.next(0)) seen.push_back(*line);
        return !seen.empty() && seen.back().find("after/longLine") != std::string::npos;
    }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"({"id":0,"result":{"userAgent":"scripted"}})");
    ::close(in[1]);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return status.has_value(); }));
    EXPECT_FALSE(fs::exists(root / "bridge/connection.json"));
    host.reset();
    testsupport::settle(io);
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
}

namespace {

// A loopback stand-in of the bridge that answers each route from a table and counts requests.
class BridgeStandIn {
public:
    std::map<std::string, std::function<LocalHookServer::Reply(const LocalHookServer::Request&)>> routes;
    std::map<std::string, int> count;
    std::vector<std::string> sent;

    explicit BridgeStandIn(boost::asio::io_context& io) : io_(io) {
        LocalHookServer::Settings settings;
        settings.supportDirectory = folder_.path();
        settings.portFileName = std::nullopt;
        auto handler = [this](LocalHookServer::Request request) -> boost::asio::awaitable<LocalHookServer::Reply> {
            ++count[request.path];
            if (request.path == "/send") sent.push_back(request.body);
            if (request.header("authorization") != "Bearer " + token()) co_return Response::text(401, "unauthorized");
            auto route = routes.find(request.path);
            co_return route == routes.end() ? LocalHookServer::Reply(Response::text(404, "unknown route"))
                                            : route->second(request);
        };
        server_ = LocalHookServer::create(io.get_executor(), std::move(settings), std::move(handler));
        port_ = server_->start();
    }
    ~BridgeStandIn() { testsupport::runAwaitable(io_, server_->stop()); }
    static std::string token() { return std::string(40, 'T'); }
    CodexBridgeDescriptor descriptor() const { return {port_, token(), 1, 1, "instance"}; }

private:
    testsupport::TempFolder folder_{"bridge-stand-in"};
    boost::asio::io_context& io_;
    std::shared_ptr<LocalHookServer> server_;
    int port_ = 0;
};

boost::asio::awaitable<void> write(std::shared_ptr<CodexProcessHandle> handle, std::string data) {
    co_await handle->writeStdin(std::move(data));
}

std::optional<CodexBridgeError> failureOf(boost::asio::io_context& io, std::shared_ptr<CodexProcessHandle> handle,
                                          std::string data) {
    try {
        testsupport::runAwaitable(io, write(std::move(handle), std::move(data)));
    } catch (const CodexBridgeError& error) {
        return error;
    }
    return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> next(std::shared_ptr<CodexProcessHandle> handle) {
    co_return co_await handle->nextLine();
}

boost::asio::awaitable<CodexProcessExit> exitOf(std::shared_ptr<CodexProcessHandle> handle) {
    co_return co_await handle->waitForExit();
}

}  // namespace

TEST(CodexBridgeClientTest, AFailedConnectStaysFailedForTheLink) {
    boost::asio::io_context io;
    BridgeStandIn bridge(io);
    bridge.routes["/connect"] = [](const auto&) { return Response::text(503, "desktop handshake pending"); };
    auto handle = CodexBridgeProcessLauncher(bridge.descriptor()).launch(io.get_executor());
    testsupport::runAwaitable(io, write(handle, "\n\n"));
    EXPECT_TRUE(bridge.count.empty()) << "only line ends: nothing to send";
    EXPECT_EQ(failureOf(io, handle, "{\"method\":\"initialize\",\"id\":1}\n"),
              CodexBridgeError(CodexBridgeError::Kind::rejected, 503));
    EXPECT_EQ(failureOf(io, handle, "{\"method\":\"thread/start\",\"id\":2}\n"),
              CodexBridgeError(CodexBridgeError::Kind::rejected, 503));
    EXPECT_EQ(bridge.count["/connect"], 1);
    EXPECT_THROW(testsupport::runAwaitable(io, write(handle, "not json\n")), std::exception);
    handle->terminate();
    handle->terminate();
    EXPECT_EQ(testsupport::runAwaitable(io, exitOf(handle)), (CodexProcessExit{0, std::nullopt}));
    EXPECT_EQ(testsupport::runAwaitable(io, next(handle)), std::nullopt);
}

TEST(CodexBridgeClientTest, InitializeIsAnsweredFromTheHandshakeAndTheRestIsPostedOrPolled) {
    boost::asio::io_context io;
    BridgeStandIn bridge(io);
    bridge.routes["/connect"] = [](const auto&) {
        return Response::json(R"({"session":"s-1","initialize":{"userAgent":"desktop's"}})");
    };
    int polls = 0;
    std::shared_ptr<LocalHookServer::Hold> held;
    bridge.routes["/poll"] = [&](const LocalHookServer::Request& request) -> LocalHookServer::Reply {
        EXPECT_EQ(request.body, R"({"session":"s-1"})");
        if (++polls == 1) return Response::json(R"([{"method":"thread/started","params":{}},{"id":3,"result":{}}])");
        held = LocalHookServer::Hold::make(20, [] { return Response::json("[]"); });
        return held;
    };
    bridge.routes["/send"] = [](const LocalHookServer::Request& request) -> LocalHookServer::Reply {
        if (request.body.find("turn/start") != std::string::npos) return Response::text(409, "stale or unsupported command");
        return Response::json("{}");
    };
    auto handle = CodexBridgeProcessLauncher(bridge.descriptor()).launch(io.get_executor());
    testsupport::runAwaitable(io, write(handle, "{\"method\":\"initialize\",\"id\":7,\"params\":{}}\n"));
    EXPECT_EQ(testsupport::runAwaitable(io, next(handle)), R"({"id":7,"result":{"userAgent":"desktop's"}})"
                                                           "\n");
    EXPECT_EQ(bridge.count["/poll"], 0) << "polling starts with initialized";
    testsupport::runAwaitable(io, write(handle, "{\"method\":\"initialized\"}\n{\"method\":\"initialized\"}\n"));
    EXPECT_EQ(testsupport::runAwaitable(io, next(handle)), R"({"method":"thread/started","params":{}})"
                                                           "\n");
    EXPECT_EQ(testsupport::runAwaitable(io, next(handle)), R"({"id":3,"result":{}})"
                                                           "\n");
    testsupport::runAwaitable(io, write(handle, "{\"method\":\"thread/start\",\"id\":3}\n"));
    EXPECT_EQ(bridge.sent, std::vector<std::string>{R"({"message":{"id":3,"method":"thread/start"},"session":"s-1"})"});
    EXPECT_EQ(failureOf(io, handle, "{\"method\":\"turn/start\",\"id\":4}\n"),
              CodexBridgeError(CodexBridgeError::Kind::rejected, 409))
        << "a refused send is the writer's error; the link stays up";
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return held != nullptr; }));
    EXPECT_EQ(bridge.count["/connect"], 1);
    EXPECT_EQ(polls, 2) << "one poll task however often initialized is written";
    // The bridge ends the session: the link ends as a process would, with status -1.
    held->resolve(Response::text(409, "stale session"));
    EXPECT_EQ(testsupport::runAwaitable(io, next(handle)), std::nullopt);
    EXPECT_EQ(testsupport::runAwaitable(io, exitOf(handle)), (CodexProcessExit{-1, std::nullopt}));
    EXPECT_EQ(failureOf(io, handle, "{\"method\":\"thread/read\",\"id\":5}\n"),
              CodexBridgeError(CodexBridgeError::Kind::closed));
}
