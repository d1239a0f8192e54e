// The Codex desktop bridge with the real Codex app-server behind it: a desktop stand-in on the
// bridge's standard input and output and the daemon's bridge client share one app-server that
// runs turns against a fake Responses API on loopback.
#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectors/Codex/CodexAppServer.hpp"
#include "WendroConnectors/Codex/CodexBridgeClient.hpp"
#include "WendroConnectors/Codex/CodexDesktopBridgeHost.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/FakeResponsesAPI.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wendro;
namespace fs = std::filesystem;

namespace {

// The host's main context on a thread of its own, so the test can play the desktop app with
// blocking reads and writes meanwhile.
class IOThread {
public:
    IOThread() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~IOThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }
    template <class T>
    std::future<T> spawn(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    }
    // Runs `work` there and waits for it (20 s at most).
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        auto done = spawn(std::move(work));
        if (done.wait_for(std::chrono::milliseconds(testsupport::lineLimitMs)) != std::future_status::ready)
            throw std::runtime_error("the bridge link did not answer");
        return done.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeWrite();
        if (read >= 0) ::close(read);
    }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

boost::asio::awaitable<URLResponse> call(int port, std::optional<std::string> authorization, std::string path,
                                         std::string body = "{}") {
    UncachedURLSession session(UncachedURLSession::Configuration{});
    URLRequest request;
    request.method = "POST";
    request.url = *URL::parse("http://127.0.0.1:" + std::to_string(port) + path);
    if (authorization) request.headers["Authorization"] = *authorization;
    request.headers["Content-Type"] = "application/json";
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(25);
    co_return co_await session.data(std::move(request));
}

boost::asio::awaitable<std::optional<std::uint16_t>> portOf(std::shared_ptr<CodexDesktopBridgeHost> host) {
    co_return host->port();
}

boost::asio::awaitable<void> write(std::shared_ptr<CodexProcessHandle> handle, std::string data) {
    co_await handle->writeStdin(std::move(data));
}

boost::asio::awaitable<std::optional<std::string>> next(std::shared_ptr<CodexProcessHandle> handle) {
    co_return co_await handle->nextLine();
}

boost::asio::awaitable<CodexProcessExit> exitOf(std::shared_ptr<CodexProcessHandle> handle) {
    co_return co_await handle->waitForExit();
}

// The daemon's own app-server client on a bridge link: started, ready, one thread.
boost::asio::awaitable<std::string> threadThroughClient(std::shared_ptr<CodexAppServer> client, std::string cwd) {
    co_await client->start();
    co_await client->awaitReady();
    JSONValue::Object params;
    params.emplace("cwd", std::move(cwd));
    std::string method = "thread/start";
    JSONValue result = co_await client->request(std::move(method), JSONValue(std::move(params)));
    const JSONValue* id = result.valueAtPath({"thread", "id"});
    co_return id && id->stringValue() ? *id->stringValue() : std::string();
}

boost::asio::awaitable<void> stopClient(std::shared_ptr<CodexAppServer> client) { co_await client->stop(); }

// Lets go of a link or a host on its own context.
template <class T>
boost::asio::awaitable<void> release(std::shared_ptr<T> object) {
    object.reset();
    co_return;
}

// The daemon's side: the next line holding `marker`.
JSONValue daemonLine(IOThread& io, const std::shared_ptr<CodexProcessHandle>& handle, const std::string& marker) {
    for (;;) {
        auto line = io.run(next(handle));
        if (!line) throw std::runtime_error("the daemon's link ended before " + marker);
        if (line->find(marker) != std::string::npos) return JSONValue::parse(*line);
    }
}

// The desktop's side: the next line holding `marker` (and naming `thread` in its params).
JSONValue desktopLine(testsupport::PipeLines& lines, const std::string& marker, const std::string& thread = "") {
    while (auto line = lines.next(testsupport::lineLimitMs)) {
        if (line->find(marker) == std::string::npos) continue;
        JSONValue message = JSONValue::parse(*line);
        const JSONValue* threadId = message.valueAtPath({"params", "threadId"});
        const JSONValue* startedId = message.valueAtPath({"params", "thread", "id"});
        const JSONValue* named = threadId ? threadId : startedId;
        if (thread.empty() || (named && named->stringValue() && *named->stringValue() == thread)) return message;
    }
    throw std::runtime_error("the desktop never got " + marker);
}

void say(const Pipe& pipe, const std::string& line) {
    const std::string bytes = line + "\n";
    ASSERT_EQ(::write(pipe.write, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string text(const JSONValue& value, std::initializer_list<std::string_view> path) {
    const JSONValue* found = value.valueAtPath(path);
    return found && found->stringValue() ? *found->stringValue() : std::string();
}

}  // namespace

TEST(CodexDesktopBridgeTest, TheDesktopAppAndTheDaemonShareTheRealAppServer) {
    auto codex = CodexPaths::nativeBinary(testsupport::codexPackage);
    ASSERT_TRUE(codex) << "the real Codex is missing: scripts/test installs it into tests/agents";
    testsupport::TempFolder root{"codex-bridge"};
    testsupport::FakeResponsesAPI model;
    const fs::path home = root / "home";
    fs::create_directories(home / ".codex");
    fs::create_directories(home / "work");
    std::ofstream(home / ".codex/config.toml") << model.codexConfig();
    const fs::path directory = root / "data/wendro/codex-desktop-bridge";

    IOThread io;
    Pipe desktopIn, desktopOut;
    CodexDesktopBridgeHost::Options options;
    options.executable = *codex;
    options.arguments = {"app-server"};
    options.environment = {{"HOME", home.string()},        {"CODEX_HOME", (home / ".codex").string()},
                           {"FAKE_API_KEY", "fake"},       {"PATH", "/usr/bin:/bin"},
                           {"CODEX_CLI_PATH", "/nowhere"}, {"WENDRO_CODEX_REAL_CLI", "/nowhere"}};
    options.directory = directory;
    options.clock = &systemClock();
    options.desktopInput = desktopIn.read;
    options.desktopOutput = desktopOut.write;
    auto host = CodexDesktopBridgeHost::create(io.io().get_executor(), options);
    auto finished = io.spawn(host->run());
    testsupport::PipeLines desktop(desktopOut.read);

    std::optional<std::uint16_t> port;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (port = io.run(portOf(host))).has_value(); }));
    const std::string bearer = "Bearer " + host->token();
    // Not ready before the desktop's handshake: nothing published, nobody may connect.
    URLResponse status = io.run(call(*port, bearer, "/status"));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(JSONValue::parse(status.body), JSONValue::object({{"ready", false}, {"instance", host->instance()}}));
    URLResponse early = io.run(call(*port, bearer, "/connect"));
    EXPECT_EQ(std::make_pair(early.status, early.body), std::make_pair(503, std::string("desktop handshake pending")));
    EXPECT_FALSE(fs::exists(directory / "connection.json"));
    struct stat folder {};
    ASSERT_EQ(::stat(directory.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // The desktop app's handshake, answered by the real app-server with the desktop's own id.
    say(desktopIn, R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"desktop","title":"d","version":"1"}}})");
    const JSONValue initialize = desktopLine(desktop, R"("id":0)");
    ASSERT_TRUE(initialize["result"]) << initialize.serialized();
    EXPECT_EQ(text(initialize, {"result", "codexHome"}), (home / ".codex").string());
    say(desktopIn, R"({"method":"initialized"})");

    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(directory / "connection.json"); }));
    struct stat file {};
    ASSERT_EQ(::stat((directory / "connection.json").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    auto descriptor = CodexDesktopBridgeHost::readDescriptor(directory);
    ASSERT_TRUE(descriptor);
    EXPECT_EQ(descriptor->port, *port);
    EXPECT_EQ(descriptor->token, host->token());
    EXPECT_EQ(descriptor->token.size(), 72u);
    EXPECT_EQ(descriptor->instance, host->instance());
    EXPECT_EQ(descriptor->pid, PlatformProcess::currentPID());
    EXPECT_EQ(JSONValue::parse(io.run(call(*port, bearer, "/status")).body)["ready"]->boolValue(), true);

    // Only the exact bearer token opens the door. (A space after it never reaches the bridge: it
    // is no part of an HTTP header's value.)
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>(), std::optional("bearer " + host->token()), std::optional("Bearer  " + host->token()),
          std::optional("Bearer " + host->token().substr(1))}) {
        URLResponse refused = io.run(call(*port, wrong, "/status"));
        EXPECT_EQ(std::make_pair(refused.status, refused.body), std::make_pair(401, std::string("unauthorized")));
    }
    EXPECT_EQ(io.run(call(*port, bearer, "/nowhere")).status, 404);

    // The daemon joins: its initialize is the desktop's result, answered with its own id.
    auto daemon = CodexBridgeProcessLauncher(*descriptor).launch(io.io().get_executor());
    io.run(write(daemon, "{\"method\":\"initialize\",\"id\":1,\"params\":{}}\n{\"method\":\"initialized\"}\n"));
    const JSONValue joined = daemonLine(io, daemon, R"("id":1)");
    EXPECT_EQ(*joined["result"], *initialize["result"]);

    // Both clients use the same request ids; each gets its own answers.
    const std::string work = (home / "work").string();
    io.run(
        write(daemon, JSONValue::object({{"method", "thread/start"}, {"id", 2}, {"params", JSONValue::object({{"cwd", work}})}})
                              .serialized() +
                          "\n"));
    const std::string daemonThread = text(daemonLine(io, daemon, R"("id":2)"), {"result", "thread", "id"});
    ASSERT_FALSE(daemonThread.empty());
    say(desktopIn, JSONValue::object({{"method", "thread/start"}, {"id", 2}, {"params", JSONValue::object({{"cwd", work}})}})
                       .serialized());
    const std::string desktopThread = text(desktopLine(desktop, R"("id":2)"), {"result", "thread", "id"});
    ASSERT_FALSE(desktopThread.empty());
    EXPECT_NE(daemonThread, desktopThread);

    // A turn of the daemon's: the desktop hears its notifications too.
    auto turn = [](int id, const std::string& thread, const std::string& prompt) {
        return JSONValue::object(
                   {{"method", "turn/start"},
                    {"id", id},
                    {"params", JSONValue::object(
                                   {{"threadId", thread},
                                    {"input", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", prompt}})})}})}})
            .serialized();
    };
    io.run(write(daemon, turn(3, daemonThread, "from the daemon") + "\n"));
    EXPECT_EQ(text(daemonLine(io, daemon, "Fake model heard: from the daemon"), {"params", "item", "text"}),
              "Fake model heard: from the daemon");
    EXPECT_EQ(text(daemonLine(io, daemon, R"("method":"turn/completed")"), {"params", "threadId"}), daemonThread);
    EXPECT_EQ(text(desktopLine(desktop, "Fake model heard: from the daemon"), {"params", "threadId"}), daemonThread);

    // And one of the desktop's: the daemon hears it.
    say(desktopIn, turn(3, desktopThread, "from the desktop"));
    desktopLine(desktop, R"("method":"turn/completed")", desktopThread);
    EXPECT_EQ(text(daemonLine(io, daemon, "Fake model heard: from the desktop"), {"params", "threadId"}), desktopThread);

    // What the daemon may not ask of the desktop's app-server is refused by the bridge.
    try {
        io.run(write(daemon, "{\"method\":\"model/list\",\"id\":4,\"params\":{}}\n"));
        ADD_FAILURE() << "model/list went through";
    } catch (const CodexBridgeError& error) {
        EXPECT_EQ(error, CodexBridgeError(CodexBridgeError::Kind::rejected, 409));
    }

    // The host's app-server client runs on the bridge unchanged; its link replaces the first one.
    auto client = CodexAppServer::create(io.io().get_executor(), std::make_shared<CodexBridgeProcessLauncher>(*descriptor),
                                         CodexAppServer::Configuration{}, systemClock());
    const std::string clientThread = io.run(threadThroughClient(client, work));
    EXPECT_FALSE(clientThread.empty());
    EXPECT_NE(clientThread, daemonThread);
    EXPECT_EQ(io.run(exitOf(daemon)).status, -1) << "the replaced link ends";
    desktopLine(desktop, R"("method":"thread/started")", clientThread);
    io.run(stopClient(client));
    io.run(release(std::move(client)));
    io.run(release(std::move(daemon)));

    // The desktop app goes away: the real command ends and the bridge cleans up.
    desktopIn.closeWrite();
    ASSERT_EQ(finished.wait_for(std::chrono::milliseconds(testsupport::lineLimitMs)), std::future_status::ready);
    (void)finished.get();
    EXPECT_FALSE(fs::exists(directory / "connection.json"));
    io.run(release(std::move(host)));
}
