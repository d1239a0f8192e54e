#include "WendroConnectorKit/Network/BeastWebSocketTransport.hpp"

#include "WendroConnectorKit/NodeWsServer.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/TransportTestSupport.hpp"

#include "Support/FailureOf.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <poll.h>
#include <unistd.h>

using namespace wendro;
using wendro::testsupport::runAwaitable;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using NodeServer = wendro::testing::NodeWsServer;

BeastWebSocketTransport::Options quick() {
    BeastWebSocketTransport::Options o;
    o.handshakeTimeout = 1.0;
    o.pongTimeout = 0.5;
    return o;
}

using testsupport::failureOf;

struct WebSocketFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<WebSocketConnection> connect(const BeastWebSocketTransport::Options& options, const std::string& url,
                                                 std::map<std::string, std::string> headers = {}) {
        BeastWebSocketTransport transport(io.get_executor(), options);
        return runAwaitable(io, transport.connect(url, std::move(headers)));
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work));
    }
};

}  // namespace

TEST_F(WebSocketFixture, TalksTextBinaryPingAndSeesThePeersClose) {
    NodeServer server(R"({"version":"3.9"})");
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/relay?x=1";
    auto ws = connect(quick(), url, {{"X-Wendro-Test", "hello"}, {"host", "evil.example"}});
    EXPECT_EQ(server.nextLine(), "request GET /relay?x=1 hello host=127.0.0.1:" + std::to_string(server.port));
    EXPECT_EQ(ws->relayProtocolVersion(), "3.9");

    run(ws->send("hello"));
    EXPECT_EQ(run(ws->receive()), "hello");
    run(ws->send("binary:68c3a9"));
    EXPECT_EQ(run(ws->receive()), "h\xC3\xA9");
    run(ws->send("binary:ff"));
    EXPECT_EQ(run(ws->receive()), "\xEF\xBF\xBD");
    run(ws->send("binary:ff00"));
    EXPECT_EQ(run(ws->receiveData()), std::string("\xFF\x00", 2));
    run(ws->ping());
    run(ws->send("close:1008:policy says no"));
    auto closed = failureOf<WebSocketClosed>([&] { run(ws->receive()); });
    EXPECT_EQ(closed, WebSocketClosed(1008, "policy says no"));
    EXPECT_THROW(run(ws->receive()), WebSocketClosed);

    auto plain = connect(quick(), url);
    run(plain->send("close:1000"));
    EXPECT_EQ(failureOf<WebSocketClosed>([&] { run(plain->receive()); }), WebSocketClosed(1000, ""));
}

TEST_F(WebSocketFixture, RelayVersionIsChecked) {
    NodeServer missing(R"({})");
    std::string url = "ws://127.0.0.1:" + std::to_string(missing.port) + "/";
    auto verdict = failureOf<ProtocolIncompatibilityError>([&] { connect(quick(), url); });
    EXPECT_EQ(verdict.verdict, ProtocolIncompatibility::relayOutdated);
    auto unchecked = quick();
    unchecked.minimumRelayVersion.reset();
    auto ws = connect(unchecked, url);
    EXPECT_EQ(ws->relayProtocolVersion(), std::nullopt);

    NodeServer old(R"({"version":"2.9"})");
    EXPECT_THROW(connect(quick(), "WS://127.0.0.1:" + std::to_string(old.port)), ProtocolIncompatibilityError);
}

TEST_F(WebSocketFixture, RefusedUpgradesCarryTheirStatus) {
    for (int status : {401, 409, 412}) {
        NodeServer server(R"({"mode":"status","status":)" + std::to_string(status) + "}");
        auto failed = failureOf<WebSocketHandshakeFailed>(
            [&] { connect(quick(), "ws://127.0.0.1:" + std::to_string(server.port) + "/"); });
        EXPECT_EQ(failed.status, status);
        server.nextLine();
        EXPECT_EQ(server.nextLine(300), std::nullopt) << "no probe when the status is known";
    }
    auto bad = failureOf<WebSocketHandshakeFailed>([&] { connect(quick(), "https://127.0.0.1/"); });
    EXPECT_EQ(bad.status, std::nullopt);
    EXPECT_EQ(failureOf<URLError>([&] { std::rethrow_exception(bad.underlying); }).code, URLError::badURL);
}

TEST_F(WebSocketFixture, SilentServersAndMissingPongsTimeOut) {
    NodeServer never(R"({"mode":"never"})");
    auto silent = failureOf<WebSocketHandshakeFailed>(
        [&] { connect(quick(), "ws://127.0.0.1:" + std::to_string(never.port) + "/"); });
    EXPECT_EQ(silent.status, std::nullopt);
    EXPECT_EQ(failureOf<URLError>([&] { std::rethrow_exception(silent.underlying); }).code, URLError::timedOut);
    never.nextLine();
    EXPECT_EQ(never.nextLine(300), std::nullopt) << "no probe after a timeout";

    NodeServer noPong(R"({"mode":"nopong","version":"3.9"})");
    auto unanswered = failureOf<WebSocketHandshakeFailed>(
        [&] { connect(quick(), "ws://127.0.0.1:" + std::to_string(noPong.port) + "/"); });
    EXPECT_EQ(unanswered.status, 101);

    // On an open connection a missing pong fails the ping and ends the connection.
    auto lenient = quick();
    lenient.pingAfterHandshake = false;
    auto ws = connect(lenient, "ws://127.0.0.1:" + std::to_string(noPong.port) + "/");
    EXPECT_EQ(failureOf<URLError>([&] { run(ws->ping()); }).code, URLError::timedOut);
    EXPECT_EQ(failureOf<WebSocketClosed>([&] { run(ws->receive()); }).code, 1006);
}

TEST_F(WebSocketFixture, ProbeAsksTheSameURLAndFollowsNoRedirect) {
    NodeServer reset(R"({"mode":"reset","status":409})");
    std::string url = "ws://127.0.0.1:" + std::to_string(reset.port) + "/relay";
    auto failed = failureOf<WebSocketHandshakeFailed>([&] { connect(quick(), url, {{"X-Wendro-Test", "token"}}); });
    EXPECT_EQ(failed.status, 409);
    EXPECT_TRUE(reset.nextLine()->starts_with("request GET /relay token"));
    EXPECT_EQ(reset.nextLine(), "request GET /relay token");  // the probe, with the same headers

    NodeServer elsewhere(R"({"mode":"reset","status":409})");
    NodeServer redirecting(R"({"mode":"reset","redirect":"http://127.0.0.1:)" + std::to_string(elsewhere.port) + "/\"}");
    auto redirected = failureOf<WebSocketHandshakeFailed>([&] {
        connect(quick(), "ws://127.0.0.1:" + std::to_string(redirecting.port) + "/", {{"X-Wendro-Test", "t"}});
    });
    EXPECT_EQ(redirected.status, 302);
    EXPECT_EQ(elsewhere.nextLine(300), std::nullopt) << "the headers never went to the other host";
}

TEST_F(WebSocketFixture, SecureConnectionsCheckTheCertificate) {
    wendro::testing::TestCertificates certs;
    NodeServer server("{\"version\":\"3.9\"," + certs.tlsOptions() + "}");
    auto trusted = quick();
    trusted.caFile = (certs.dir / "ca.pem").string();
    for (std::string host : {"localhost", "127.0.0.1"}) {
        auto ws = connect(trusted, "wss://" + host + ":" + std::to_string(server.port) + "/relay");
        run(ws->send("secure"));
        EXPECT_EQ(run(ws->receive()), "secure");
        ws->close();
    }
    // The system's roots do not know the test authority.
    auto failed = failureOf<WebSocketHandshakeFailed>(
        [&] { connect(quick(), "wss://localhost:" + std::to_string(server.port) + "/relay"); });
    EXPECT_EQ(failed.status, std::nullopt);
}

TEST_F(WebSocketFixture, MessageSizeLimit) {
    NodeServer server(R"({"version":"3.9"})");
    auto small = quick();
    small.maxMessageSize = 1000;
    auto ws = connect(small, "ws://127.0.0.1:" + std::to_string(server.port) + "/");
    run(ws->send("big:1000"));
    EXPECT_EQ(run(ws->receive()).size(), 1000u);
    run(ws->send("big:1001"));
    EXPECT_THROW(run(ws->receive()), WebSocketClosed);
}

// A caller busy with what it received reads nothing for a while; the connection stops reading the
// socket once its inbox is full, so the pong waits there behind the peer's earlier messages. That
// is no silent peer: the ping waits and gets its pong once the caller reads on.
TEST_F(WebSocketFixture, APongBehindMessagesTheCallerHasNotReadYetEndsNoConnection) {
    NodeServer server(R"({"version":"3.9"})");
    auto ws = connect(quick(), "ws://127.0.0.1:" + std::to_string(server.port) + "/");
    constexpr int echoed = 300;  // far more than the inbox holds
    for (int i = 0; i < echoed; ++i) run(ws->send("m" + std::to_string(i)));
    std::optional<std::exception_ptr> pinged;
    asio::co_spawn(io, ws->ping(), [&](std::exception_ptr failure) { pinged = failure; });
    // Several of the pong's time-outs pass while nothing is read.
    asio::steady_timer idle(io, std::chrono::milliseconds(2500));
    bool idled = false;
    idle.async_wait([&](const boost::system::error_code&) { idled = true; });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return idled || pinged; }));
    ASSERT_FALSE(pinged) << "the ping failed while its pong waited behind unread messages";
    for (int i = 0; i < echoed; ++i) EXPECT_EQ(run(ws->receive()), "m" + std::to_string(i));
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return pinged.has_value(); }));
    EXPECT_EQ(*pinged, nullptr);
    run(ws->send("still open"));
    EXPECT_EQ(run(ws->receive()), "still open");
}

namespace {

constexpr int stalledMessages = 160;  // 40 MiB: far more than both sockets' buffers hold

std::string stalledMessage(int i) {
    std::string text(256 * 1024, static_cast<char>('a' + i % 26));
    text.replace(0, 8, std::to_string(100'000'000 + i).substr(1));
    return text;
}

asio::awaitable<void> sendStalledMessages(std::shared_ptr<WebSocketConnection> ws, int* sent) {
    for (int i = 0; i < stalledMessages; ++i) {
        co_await ws->send(stalledMessage(i));
        ++*sent;
    }
}

asio::awaitable<std::shared_ptr<WebSocketConnection>> connectFrom(BeastWebSocketTransport::Options options,
                                                                  asio::any_io_executor executor, std::string url) {
    BeastWebSocketTransport transport(std::move(executor), std::move(options));
    co_return co_await transport.connect(std::move(url), {});
}

}  // namespace

// A caller on the strand the connection shares with it writes each message straight to the
// socket. To a peer that reads nothing until told, the sends are held back once the sockets are
// full; meanwhile the peer's pings and a second sender's message wait their turn. Everything then
// arrives whole and in order: the peer echoes each message, and it would drop a connection whose
// frames were cut into by a pong. A stalled socket may still take a little more now and then
// (the kernel can make room in the peer's buffer); the second message may then go between two
// whole messages, never while the one under way waits.
TEST_F(WebSocketFixture, SendsFromTheCallersStrandWaitForAStalledPeerAndGoOutWhole) {
    NodeServer server(R"({"version":"3.9","stall":true})");
    auto options = quick();
    options.pingAfterHandshake = false;  // the peer reads no ping before it is told to
    options.onCallersStrand = true;
    auto strand = asio::make_strand(io.get_executor());
    std::shared_ptr<WebSocketConnection> ws;
    asio::co_spawn(strand, connectFrom(options, io.get_executor(), server.url()),
                   [&](std::exception_ptr e, std::shared_ptr<WebSocketConnection> opened) {
                       EXPECT_FALSE(e);
                       ws = std::move(opened);
                   });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return ws != nullptr; }));
    int sent = 0;
    bool done = false;
    asio::co_spawn(strand, sendStalledMessages(ws, &sent), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return sent > 0; }));
    server.command("ping");
    ASSERT_EQ(server.lineStartingWith("pinged"), "pinged");
    // The sender wrote until the socket took no more: a message is under way.
    const int sentBeforeSide = sent;
    bool sideSent = false;
    asio::co_spawn(strand, ws->send("side"), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        sideSent = true;
    });
    // That the sender is held shows only over time.
    io.run_for(std::chrono::milliseconds(1000));
    io.poll();
    EXPECT_LT(sent, stalledMessages);
    if (sideSent) {
        EXPECT_GT(sent, sentBeforeSide) << "the second message went while the first one waited";
    }
    server.command("resume");
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return done && sideSent; }));

    int next = 0;
    std::vector<std::string> others;
    while (next < stalledMessages || others.size() < 2) {
        std::string got = run(ws->receive());
        if (got.size() == 256 * 1024) {
            ASSERT_LT(next, stalledMessages);
            ASSERT_TRUE(got == stalledMessage(next)) << "message " << next << " arrived changed";
            ++next;
        } else {
            others.push_back(std::move(got));
        }
    }
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"pinged", "side"}));
    for (const char* pong : {"pong p0", "pong p1", "pong p2"}) EXPECT_EQ(server.lineStartingWith("pong "), pong);
    run(ws->send("after"));
    EXPECT_EQ(run(ws->receive()), "after");
}

namespace {

// Each timer descriptor of this process with the time left until it fires (none when unset).
std::map<int, std::optional<double>> timerDescriptors() {
    std::map<int, std::optional<double>> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        if (error || target.string() != "anon_inode:[timerfd]") continue;
        const int fd = std::stoi(entry.path().filename().string());
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        for (std::string line; std::getline(info, line);) {
            long long seconds = 0, nanoseconds = 0;
            if (std::sscanf(line.c_str(), "it_value: (%lld, %lld)", &seconds, &nanoseconds) != 2) continue;
            found[fd] = seconds == 0 && nanoseconds == 0 ? std::nullopt : std::optional<double>(seconds + nanoseconds / 1e9);
        }
    }
    return found;
}

}  // namespace

// An idle connection wakes for its pings only: once the pong is in, the wait for it leaves no
// timer that fires later (nor does the connect's own deadline).
TEST_F(WebSocketFixture, AnAnsweredPingLeavesNoTimerArmed) {
    NodeServer server(R"({"version":"3.9"})");
    const auto before = timerDescriptors();
    BeastWebSocketTransport::Options options;
    options.handshakeTimeout = 20.0;
    options.pongTimeout = 8.0;
    auto ws = connect(options, "ws://127.0.0.1:" + std::to_string(server.port) + "/relay");
    run(ws->ping());
    io.poll();
    std::size_t looked = 0;
    for (const auto& [fd, left] : timerDescriptors()) {
        if (before.contains(fd)) continue;
        ++looked;
        // The reactor's descriptor with nothing to wait for is set 5 minutes ahead.
        EXPECT_FALSE(left && *left < 60) << "timer descriptor " << fd << " fires in " << *left << " s";
    }
    EXPECT_GT(looked, 0u) << "the connection's event loop has no timer descriptor to look at";
}
