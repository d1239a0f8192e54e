#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"
#include "WendroConnectorKit/Transport/LoopbackSocket.hpp"
#include "WendroConnectorKit/TransportTestSupport.hpp"

#include "Support/Files.hpp"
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wendro;
using wendro::testing::LogCapture;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Response = LocalHookServer::Response;
using Request = LocalHookServer::Request;

namespace {

struct CurlResult {
    ProcessExit exit;
    std::string output;  // body, then a line feed and the status code
};

using testsupport::readToEnd;

ChildProcess startCurl(std::uint16_t port, std::vector<std::string> extra, const std::string& path = "/hooks/claude") {
    SpawnOptions options;
    options.executable = "curl";
    options.arguments = {"-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60"};
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.arguments.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    options.stdoutMode = ChildStdio::pipe();
    options.stdinMode = ChildStdio::null();
    return PlatformProcess::spawn(options);
}

CurlResult finish(ChildProcess& child) {
    std::string out = readToEnd(child.stdoutPipe.get());
    return {child.wait(), out};
}

CurlResult curl(std::uint16_t port, std::vector<std::string> extra) {
    auto child = startCurl(port, std::move(extra));
    return finish(child);
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using testsupport::waitUntil;

struct HookServerFixture : ::testing::Test {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    testsupport::TempFolder tmp{"wendro-hook"};
    fs::path dir = tmp / "hooks";  // the server makes it

    // What the handler does; the default echoes the body.
    std::function<LocalHookServer::Reply(const Request&)> reply = [](const Request& r) -> LocalHookServer::Reply {
        return Response::json("{\"path\":\"" + r.path + "\",\"body\":" + r.body + "}");
    };
    std::promise<void> requestSeen;

    void TearDown() override {
        if (server) stop();
        server.reset();
        // Let the connections finish closing, so no coroutine is left suspended.
        work.reset();
        runner.join();
    }

    std::shared_ptr<LocalHookServer> server;

    // Awaits the server's stop on its context.
    void stop() { asio::co_spawn(io, server->stop(), asio::use_future).get(); }

    std::shared_ptr<LocalHookServer> make(LocalHookServer::Settings settings) {
        server = LocalHookServer::create(io.get_executor(), std::move(settings),
                                         [this](Request r) -> asio::awaitable<LocalHookServer::Reply> {
                                             auto out = reply(r);
                                             try {
                                                 requestSeen.set_value();
                                             } catch (...) {
                                             }
                                             co_return out;
                                         });
        return server;
    }

    LocalHookServer::Settings standard() {
        LocalHookServer::Settings s;
        s.supportDirectory = dir / "data";
        s.portFileName = LocalHookServer::defaultPortFileName;
        s.sharedSecret = LocalHookServer::SharedSecret::standard();
        return s;
    }

    std::string secretFile() const { return (dir / "data" / LocalHookServer::defaultSecretFileName).string(); }
};

using testsupport::modeOf;
using testsupport::readFile;

}  // namespace

TEST_F(HookServerFixture, CurlWithTheSecretFileReachesTheHandler) {
    fs::create_directories(dir / "data");
    fs::permissions(dir / "data", fs::perms(0755));
    auto s = make(standard());
    auto port = s->start();
    EXPECT_EQ(readFile(dir / "data" / "agent.json"), "{\"port\":" + std::to_string(port) + "}");
    auto secret = *s->activeSecret();
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(readFile(secretFile()), "header = \"X-Wendro-Hook-Secret: " + secret + "\"\n");
    EXPECT_EQ(modeOf(secretFile()), 0600u);
    EXPECT_EQ(modeOf(dir / "data"), 0700u);

    LogCapture logs;
    auto ok = curl(port, {"-K", secretFile(), "-X", "POST", "--data-binary", "{\"hook\":1}"});
    EXPECT_EQ(ok.output, "{\"path\":\"/hooks/claude\",\"body\":{\"hook\":1}}\n200");
    auto lower = curl(port, {"-H", "x-wendro-hook-secret: " + secret, "--data-binary", "2"});
    EXPECT_EQ(lower.output, "{\"path\":\"/hooks/claude\",\"body\":2}\n200");
    auto missing = curl(port, {"--data-binary", "{}"});
    EXPECT_EQ(missing.output, "\n403");
    EXPECT_EQ(logs.lines().size(), 0u);
    auto wrong = curl(port, {"-H", "X-Wendro-Hook-Secret: " + std::string(64, '0'), "--data-binary", "{}"});
    EXPECT_EQ(wrong.output, "\n403");
    EXPECT_EQ(logs.count("[wendro.agent:hookserver] WARN: hook 请求的密钥不对，已拒绝"), 1u);
    auto get = curl(port, {"-K", secretFile()});
    EXPECT_EQ(get.output, "只支持 POST\n405");

    asio::co_spawn(io, s->stop(), asio::use_future).get();
    EXPECT_FALSE(fs::exists(dir / "data" / "agent.json"));
    EXPECT_FALSE(fs::exists(secretFile()));
    auto again = s->start();
    EXPECT_NE(*s->activeSecret(), secret);
    EXPECT_EQ(readFile(dir / "data" / "agent.json"), "{\"port\":" + std::to_string(again) + "}");
    EXPECT_THROW(s->start(), LocalHookServer::Failure);
}

TEST_F(HookServerFixture, UnixSocketServesThisUserOnly) {
    auto settings = standard();
    settings.unixSocketName = "hook.sock";
    auto s = make(settings);
    s->start();
    const std::string socket = (dir / "data" / "hook.sock").string();
    ASSERT_EQ(s->unixSocketPath(), dir / "data" / "hook.sock");
    EXPECT_EQ(modeOf(socket), 0600u);
    EXPECT_EQ(modeOf(dir / "data"), 0700u);
    auto viaSocket = [&](std::vector<std::string> asUser) {
        SpawnOptions options;
        options.executable = asUser.empty() ? "curl" : "setpriv";
        options.arguments = asUser;
        if (!asUser.empty()) options.arguments.push_back("curl");
        for (std::string a : {"-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "20", "--unix-socket"})
            options.arguments.push_back(a);
        options.arguments.push_back(socket);
        if (asUser.empty()) {
            options.arguments.push_back("-K");
            options.arguments.push_back(secretFile());
        }
        for (std::string a : {"--data-binary", "{\"hook\":2}", "http://localhost/hooks/claude"}) options.arguments.push_back(a);
        options.stdoutMode = ChildStdio::pipe();
        options.stdinMode = ChildStdio::null();
        auto child = PlatformProcess::spawn(options);
        return finish(child);
    };
    EXPECT_EQ(viaSocket({}).output, "{\"path\":\"/hooks/claude\",\"body\":{\"hook\":2}}\n200");
    if (testsupport::canDropPrivileges()) {
        // Another user cannot even reach the socket, so no answer can come from anyone but us.
        fs::permissions(dir, fs::perms(0755));
        auto other = viaSocket(testsupport::setprivArguments());
        EXPECT_EQ(other.output, "\n000");
    }
    asio::co_spawn(io, s->stop(), asio::use_future).get();
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(HookServerFixture, WhenPresentChecksOnlyAGivenHeader) {
    auto settings = standard();
    settings.sharedSecret->enforcement = LocalHookServer::SharedSecret::Enforcement::whenPresent;
    auto port = make(settings)->start();
    EXPECT_EQ(curl(port, {"--data-binary", "1"}).output, "{\"path\":\"/hooks/claude\",\"body\":1}\n200");
    EXPECT_EQ(curl(port, {"-H", "X-Wendro-Hook-Secret: nope", "--data-binary", "1"}).output, "\n403");
}

TEST_F(HookServerFixture, MalformedRequestsOverTheSocketAreRefusedBeforeTheHandler) {
    auto settings = standard();
    settings.sharedSecret.reset();
    auto port = make(settings)->start();
    struct Case {
        std::string request;
        std::string answer;  // status line and body
    };
    const std::string head = "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& c : std::vector<Case>{
             {head + "Content-Length: +5\r\n\r\nhello", "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Content-Length: 4\r\nContent-Length: 5\r\n\r\nhello", "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Content-Length: 5,5\r\n\r\nhello", "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Content-Length: 0x5\r\n\r\nhello", "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Content-Length: \xE3\x80\x80"
                     "5\xE3\x80\x80\r\n\r\nhello",
              "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
              "400 Bad Request|缺少或非法的 Content-Length"},
             {head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", "400 Bad Request|请求头无法解析"},
             {head + "Bad Name: 1\r\nContent-Length: 5\r\n\r\nhello", "400 Bad Request|请求头无法解析"},
             {"POST /hooks/claude HTTP/9.9\r\nContent-Length: 5\r\n\r\nhello", "400 Bad Request|请求行无法解析"},
             {head + "Content-Length: 2000000\r\n\r\n", "413 Payload Too Large|请求体过大"},
             {head + "Content-Length: 10\r\n\r\nhello", "400 Bad Request|请求体不完整"},
             {head + "X: " + std::string(20'000, 'a') + "\r\nContent-Length: 0\r\n\r\n",
              "431 Request Header Fields Too Large|请求头过长"},
         }) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
        ::shutdown(fd, SHUT_WR);
        std::string answer = readToEnd(fd);
        ::close(fd);
        auto bar = c.answer.find('|');
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.answer.substr(0, bar) + "\r\n")) << c.request << "\n" << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer.substr(bar + 1))) << c.request << "\n" << answer;
    }
    // None of them reached the handler; a well-formed request still does.
    EXPECT_EQ(requestSeen.get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(curl(port, {"--data-binary", "1"}).output, "{\"path\":\"/hooks/claude\",\"body\":1}\n200");
}

TEST_F(HookServerFixture, StartFailures) {
    auto blocker = LoopbackSocket::listen(0, 1);
    auto settings = standard();
    settings.requestedPort = blocker.port;
    try {
        make(settings)->start();
        FAIL() << "start should fail";
    } catch (const LocalHookServer::Failure& f) {
        EXPECT_EQ(f.kind, LocalHookServer::Failure::Kind::listenerFailed);
        EXPECT_TRUE(f.text.starts_with("bind: ")) << f.text;
    }
    ::close(blocker.descriptor);

    // A secret file that cannot be written fails the start: no hook could ever pass the check.
    fs::create_directories(dir);
    std::ofstream(dir / "not-a-folder") << "x";
    auto unwritable = standard();
    unwritable.supportDirectory = dir / "not-a-folder" / "data";
    LogCapture logs;
    try {
        make(unwritable)->start();
        FAIL() << "start should fail";
    } catch (const LocalHookServer::Failure& f) {
        EXPECT_EQ(f.kind, LocalHookServer::Failure::Kind::secretFileFailed);
        EXPECT_TRUE(f.text.starts_with("写 hook 密钥文件失败：")) << f.text;
    }
    EXPECT_EQ(logs.count("ERROR: 写 hook 密钥文件失败："), 1u);
    EXPECT_FALSE(server->port());
}

TEST_F(HookServerFixture, HeldRepliesAnsweredTimedOutAndAbandoned) {
    std::shared_ptr<LocalHookServer::Hold> hold;
    std::mutex m;
    reply = [&](const Request& r) -> LocalHookServer::Reply {
        std::lock_guard lock(m);
        double timeout = r.path == "/short" ? 0.1 : 60;
        hold = LocalHookServer::Hold::make(timeout, [] { return Response::text(200, "fallback"); });
        return hold;
    };
    auto port = make(standard())->start();
    auto key = std::vector<std::string>{"-K", secretFile(), "--data-binary", "{}"};
    auto current = [&] {
        std::lock_guard lock(m);
        return hold;
    };

    // Answered by its owner.
    auto child = startCurl(port, key);
    requestSeen.get_future().wait();
    EXPECT_TRUE(current()->resolve(Response::json("{\"allow\":true}")));
    EXPECT_EQ(finish(child).output, "{\"allow\":true}\n200");

    // Timed out: the fallback answers.
    auto shortChild = startCurl(port, key, "/short");
    EXPECT_EQ(finish(shortChild).output, "fallback\n200");

    // Abandoned: a killed curl resolves the hold with 503 and the owner's answer comes too late.
    requestSeen = {};
    auto killed = startCurl(port, key);
    requestSeen.get_future().wait();
    auto abandoned = current();
    ASSERT_TRUE(killed.signalGroup(SIGKILL));
    killed.wait();
    ASSERT_TRUE(waitUntil([&] { return abandoned->box->isFinished(); }));
    EXPECT_FALSE(abandoned->resolve(Response::json("{}")));
    ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 0 && server->heldReplyCount() == 0; }));

    // Stopping the server answers a waiting hold with 503.
    requestSeen = {};
    auto stopped = startCurl(port, key);
    requestSeen.get_future().wait();
    auto last = current();
    stop();
    auto result = finish(stopped);
    EXPECT_TRUE(last->box->isFinished());
    EXPECT_FALSE(last->resolve(Response::json("{}")));
    EXPECT_TRUE(result.output == "\n503" || result.output == "\n000") << result.output;
}

// Whether the peer at `fd` has been closed by now: a read that does not wait finds the end.
bool closedByServer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The sockets this process holds open, both ends of the test's connections among them.
std::size_t openSockets() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++count;
    }
    return count;
}

// Whether each peer has been closed, and how many sockets are open, as the stop returns.
asio::awaitable<std::pair<std::vector<bool>, std::size_t>> stopAndLook(std::shared_ptr<LocalHookServer> server,
                                                                       std::vector<int> peers) {
    co_await server->stop();
    std::vector<bool> closed;
    for (int fd : peers) closed.push_back(closedByServer(fd));
    co_return std::pair{closed, openSockets()};
}

// Peers when the server stops: one silent, one halfway through its head, one whose handler is
// still at work, one answered and lingering. Once the awaited stop has returned, each of them has
// been closed, and the handler's late answer goes nowhere.
TEST_F(HookServerFixture, AnAwaitedStopReturnsOnceEveryConnectionIsClosed) {
    auto settings = standard();
    settings.sharedSecret.reset();
    auto working = OneShotContinuation<LocalHookServer::Reply>::create();
    std::atomic<int> calls{0};
    server = LocalHookServer::create(io.get_executor(), settings,
                                     [&calls, working](Request r) -> asio::awaitable<LocalHookServer::Reply> {
                                         ++calls;
                                         if (r.path == "/answered") co_return Response::json("{}");
                                         co_return co_await working->value();
                                     });
    const std::size_t before = openSockets();
    const auto port = server->start();
    const int silent = connectTo(port);
    const int halfway = connectTo(port);
    const int asking = connectTo(port);
    const int answered = connectTo(port);
    auto sendText = [](int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    };
    sendText(halfway, "POST /hooks/claude HTTP/1.1\r\nContent-Le");
    sendText(asking, "POST /hooks/claude HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    sendText(answered, "POST /answered HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    std::string answer;
    char chunk[512];
    for (ssize_t n; answer.find("\r\n\r\n{}") == std::string::npos && (n = ::recv(answered, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    ASSERT_TRUE(waitUntil([&] { return calls == 2 && server->openConnectionCount() == 3; }));
    const auto [closed, sockets] = asio::co_spawn(io, stopAndLook(server, {silent, halfway, asking}), asio::use_future).get();
    EXPECT_EQ(closed, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(sockets, before + 4);  // the test's own ends; the answered one lingers no more
    EXPECT_EQ(server->openConnectionCount(), 0u);
    working->resumeReturning(Response::json("{}"));
    EXPECT_EQ(calls, 2);
    for (int fd : {silent, halfway, asking, answered}) ::close(fd);
}

TEST_F(HookServerFixture, IdleAndSlowPeersAreCutOffByTheDeadlines) {
    auto settings = standard();
    settings.sharedSecret.reset();
    settings.limits.requestDeadline = std::chrono::milliseconds(300);
    auto port = make(settings)->start();

    int idle = connectTo(port);
    std::string idleAnswer = readToEnd(idle);
    ::close(idle);
    EXPECT_TRUE(idleAnswer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << idleAnswer;
    EXPECT_TRUE(idleAnswer.ends_with("\r\n\r\n请求超时"));

    int slow = connectTo(port);
    std::string head = "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nab";
    ASSERT_EQ(::send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string slowAnswer = readToEnd(slow);
    ::close(slow);
    EXPECT_TRUE(slowAnswer.starts_with("HTTP/1.1 408 ")) << slowAnswer;
}

TEST_F(HookServerFixture, ConnectionAndHoldCapsAnswer503) {
    auto settings = standard();
    settings.sharedSecret.reset();
    settings.limits.maxConnections = 2;
    settings.limits.maxHeldReplies = 1;
    std::vector<std::shared_ptr<LocalHookServer::Hold>> holds;
    std::mutex m;
    reply = [&](const Request&) -> LocalHookServer::Reply {
        std::lock_guard lock(m);
        holds.push_back(LocalHookServer::Hold::make(60, [] { return Response::noContent(); }));
        return holds.back();
    };
    auto port = make(settings)->start();

    auto first = startCurl(port, {"--data-binary", "1"});
    requestSeen.get_future().wait();
    ASSERT_TRUE(waitUntil([&] { return server->heldReplyCount() == 1; }));
    // A second held reply is over the cap and is answered at once.
    EXPECT_EQ(curl(port, {"--data-binary", "2"}).output, "\n503");
    ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 1; }));

    int idle = connectTo(port);
    ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 2; }));
    int third = connectTo(port);
    std::string answer = readToEnd(third);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
        << "[" << answer << "] " << server->openConnectionCount();
    ::close(third);
    ::close(idle);
    {
        std::lock_guard lock(m);
        holds.front()->resolve(Response::text(200, "done"));
    }
    EXPECT_EQ(finish(first).output, "done\n200");
}

// Idle connections of another user take at most their share of the loopback port; this user's
// idle connections can fill the port, and the Unix socket still has room of its own.
TEST_F(HookServerFixture, OtherUsersGetASmallShareAndTheUnixSocketARoomOfItsOwn) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to connect as nobody";
    auto settings = standard();
    settings.sharedSecret.reset();
    settings.unixSocketName = "hook.sock";
    settings.limits.maxConnections = 4;
    settings.limits.maxConnectionsPerPeer = 2;
    auto port = make(settings)->start();

    // Accepted in order: the first two are seated, the third is refused at once.
    const std::string third = testsupport::forkAsNobody([port] {
        int held[2] = {connectTo(port), connectTo(port)};
        int refused = connectTo(port);
        std::string answer = readToEnd(refused);
        for (int fd : {held[0], held[1], refused}) ::close(fd);
        return answer;
    });
    EXPECT_TRUE(third.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << third;
    // Its connections are closed; the server has to see that before this user's fill the room.
    ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 0; })) << server->openConnectionCount();

    std::vector<int> mine;
    for (int i = 0; i < 4; ++i) mine.push_back(connectTo(port));
    ASSERT_TRUE(waitUntil([&] { return server->openConnectionCount() == 4; })) << server->openConnectionCount();
    int over = connectTo(port);
    EXPECT_TRUE(readToEnd(over).starts_with("HTTP/1.1 503 ")) << "the room holds 4";
    ::close(over);

    SpawnOptions options;
    options.executable = "curl";
    options.arguments = {"-s",
                         "-o",
                         "-",
                         "-w",
                         "\n%{http_code}",
                         "--max-time",
                         "20",
                         "--unix-socket",
                         (dir / "data" / "hook.sock").string(),
                         "--data-binary",
                         "{\"hook\":3}",
                         "http://localhost/hooks/claude"};
    options.stdoutMode = ChildStdio::pipe();
    options.stdinMode = ChildStdio::null();
    auto child = PlatformProcess::spawn(options);
    EXPECT_EQ(finish(child).output, "{\"path\":\"/hooks/claude\",\"body\":{\"hook\":3}}\n200");
    for (int fd : mine) ::close(fd);
}

TEST(LocalHookServer, LoopbackAddressesAndDataFolder) {
    for (auto [address, loopback] : std::initializer_list<std::pair<const char*, bool>>{{"127.0.0.1", true},
                                                                                        {"127.9.8.7", true},
                                                                                        {"10.0.0.1", false},
                                                                                        {"::1", true},
                                                                                        {"::1%lo", true},
                                                                                        {"::ffff:127.0.0.1", true},
                                                                                        {"::ffff:10.0.0.1", false},
                                                                                        {"fe80::1", false},
                                                                                        {"localhost", true},
                                                                                        {"", false},
                                                                                        {"example.com", false}}) {
        EXPECT_EQ(LocalHookServer::isLoopbackAddress(address), loopback) << address;
    }
    const char* saved = std::getenv("XDG_DATA_HOME");
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(LocalHookServer::defaultSupportDirectory(), fs::path("/srv/data/wendro"));
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(LocalHookServer::defaultSupportDirectory(), fs::path(home) / ".local/share/wendro");
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(LocalHookServer::defaultSupportDirectory(), fs::path(home) / ".local/share/wendro");
    if (saved) ::setenv("XDG_DATA_HOME", saved, 1);
    else ::unsetenv("XDG_DATA_HOME");
}
