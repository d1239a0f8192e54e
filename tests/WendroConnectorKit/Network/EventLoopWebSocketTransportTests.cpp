// The daemon's transport presets over the shared WebSocket client, against a scripted Node `ws`
// server on loopback, plain and over TLS with a test certificate authority.
#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"

#include "WendroConnectorKit/Network/TLSTrustRoots.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/NodeWsServer.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/TransportTestSupport.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/FailureOf.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>
#include <poll.h>
#include <unistd.h>

namespace wendro {
namespace {

namespace fs = std::filesystem;
using wendro::testsupport::runAwaitable;

using ScriptedServer = wendro::testing::NodeWsServer;

using testsupport::failureOf;

struct EventLoopTransport : ::testing::Test {
    boost::asio::io_context io;
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work));
    }
    std::shared_ptr<WebSocketConnection> connect(EventLoopWebSocketTransport transport, const std::string& url) {
        return run(transport.connect(url, {}));
    }
};

TEST_F(EventLoopTransport, PresetsAndTheRelayVersionCheck) {
    EXPECT_EQ(EventLoopWebSocketTransport::relay().maxMessageSize, 16'777'216);
    EXPECT_EQ(EventLoopWebSocketTransport::local().maxMessageSize, 33'554'432);
    EXPECT_EQ(EventLoopWebSocketTransport::previewTunnel().maxMessageSize, 16'842'756);
    EXPECT_FALSE(EventLoopWebSocketTransport::local().checksRelayVersion);
    EXPECT_EQ(EventLoopWebSocketTransport::relay().handshakeTimeout, 8.0);

    ScriptedServer unversioned("{}");
    auto verdict = failureOf<ProtocolIncompatibilityError>(
        [&] { connect(EventLoopWebSocketTransport::relay(), unversioned.url()); });
    EXPECT_EQ(verdict.verdict, ProtocolIncompatibility::relayOutdated);
    auto local = connect(EventLoopWebSocketTransport::local(), unversioned.url());
    EXPECT_FALSE(local->relayProtocolVersion());
    run(local->send("hi"));
    EXPECT_EQ(run(local->receive()), "hi");

    ScriptedServer versioned(R"({"version":"3.9"})");
    auto relay = connect(EventLoopWebSocketTransport::relay(), versioned.url());
    EXPECT_EQ(relay->relayProtocolVersion(), "3.9");
}

TEST_F(EventLoopTransport, RefusalSilenceAndBadURLs) {
    ScriptedServer refusing(R"({"mode":"status","status":401})");
    auto refused = failureOf<WebSocketHandshakeFailed>([&] { connect(EventLoopWebSocketTransport::local(), refusing.url()); });
    EXPECT_EQ(refused.status, 401);

    ScriptedServer silent(R"({"mode":"never"})");
    EventLoopWebSocketTransport quick(1024, false, 0.5, 0.5);
    auto timedOut = failureOf<WebSocketHandshakeFailed>([&] { connect(quick, silent.url()); });
    EXPECT_FALSE(timedOut.status);
    EXPECT_EQ(failureOf<URLError>([&] { std::rethrow_exception(timedOut.underlying); }).code, URLError::timedOut);

    for (std::string url : {"http://127.0.0.1:1/x", "wss:///nohost"}) {
        auto bad = failureOf<WebSocketHandshakeFailed>([&] { connect(quick, url); });
        EXPECT_EQ(failureOf<URLError>([&] { std::rethrow_exception(bad.underlying); }).code, URLError::badURL) << url;
    }
}

TEST_F(EventLoopTransport, SizeLimitCloseCodesAndPongs) {
    ScriptedServer server(R"({"version":"3.9"})");
    EventLoopWebSocketTransport small(1000, true, 8.0, 0.5);
    auto ws = connect(small, server.url());
    run(ws->send("big:1000"));
    EXPECT_EQ(run(ws->receive()).size(), 1000u);
    run(ws->send("big:1001"));
    EXPECT_THROW(run(ws->receive()), WebSocketClosed);

    auto closing = connect(small, server.url());
    run(closing->send("close:4001:bye"));
    EXPECT_EQ(failureOf<WebSocketClosed>([&] { run(closing->receive()); }), WebSocketClosed(4001, "bye"));

    ScriptedServer mute(R"({"mode":"nopong","version":"3.9"})");
    // The agents' servers get a minute for the opening, then a ping answered within 8 s: one
    // that never answers it is not connected. The other presets send no such ping.
    const auto agents = EventLoopWebSocketTransport::agentServers();
    EXPECT_EQ(std::make_tuple(agents.handshakeTimeout, agents.pongTimeout, agents.pingAfterHandshake),
              std::make_tuple(60.0, 8.0, true));
    auto confirming = agents;
    confirming.pongTimeout = 0.5;
    failureOf<WebSocketHandshakeFailed>([&] { connect(confirming, mute.url()); });
    EXPECT_TRUE(connect(agents, server.url()));
    for (const auto& other : {EventLoopWebSocketTransport::relay(), EventLoopWebSocketTransport::local(),
                              EventLoopWebSocketTransport::previewTunnel()})
        EXPECT_FALSE(other.pingAfterHandshake);
    auto silent = connect(small, mute.url());
    EXPECT_EQ(failureOf<URLError>([&] { run(silent->ping()); }).code, URLError::timedOut);
    EXPECT_EQ(failureOf<WebSocketClosed>([&] { run(silent->receive()); }).code, 1006);
}

TEST_F(EventLoopTransport, CloseSendsACloseFrame) {
    ScriptedServer server(R"({"logClose":true})");
    auto ws = connect(EventLoopWebSocketTransport::local(), server.url());
    run(ws->send("ping"));
    EXPECT_EQ(run(ws->receive()), "ping");
    ws->close();
    EXPECT_EQ(server.lineStartingWith("closed "), "closed 1000");
    EXPECT_THROW(run(ws->receive()), WebSocketClosed);
}

// A transport moved onto an executor of its own does its work there: while nobody runs that
// executor its connection makes no progress, and once it runs, frames go both ways.
TEST_F(EventLoopTransport, ATransportOnAGivenExecutorRunsThere) {
    ScriptedServer server(R"({"version":"3.9"})");
    boost::asio::io_context side;
    EventLoopPreviewTunnelTransport tunnels(EventLoopWebSocketTransport::previewTunnel().on(side.get_executor()));
    std::shared_ptr<PreviewTunnelConnection> tunnel;
    boost::asio::co_spawn(io, tunnels.connect(server.url(), {}),
                          [&](std::exception_ptr e, std::shared_ptr<PreviewTunnelConnection> t) {
                              EXPECT_FALSE(e);
                              tunnel = std::move(t);
                          });
    // That nothing happens shows only over time: a connection wrongly run on the shared thread would
    // be up well within this.
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(tunnel);
    auto runBoth = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            side.restart();
            side.run_for(std::chrono::milliseconds(5));
            io.restart();
            io.poll();
        }
        return done();
    };
    ASSERT_TRUE(runBoth([&] { return tunnel != nullptr; }));
    const std::string frame("\x00\x00\x00\x02{}\x01", 7);
    std::optional<std::string> echoed;
    auto exchange = [](std::shared_ptr<PreviewTunnelConnection> t, std::string f) -> boost::asio::awaitable<std::string> {
        co_await t->send(std::move(f));
        co_return co_await t->receive();
    };
    boost::asio::co_spawn(io, exchange(tunnel, frame), [&](std::exception_ptr e, std::string got) {
        EXPECT_FALSE(e);
        echoed = std::move(got);
    });
    ASSERT_TRUE(runBoth([&] { return echoed.has_value(); }));
    EXPECT_EQ(*echoed, frame);
    tunnel->close();
    EXPECT_TRUE(testsupport::runUntilIdle(side));
}

TEST_F(EventLoopTransport, TunnelCarriesBinaryFrames) {
    ScriptedServer server(R"({"version":"3.9"})");
    EventLoopPreviewTunnelTransport tunnels(EventLoopWebSocketTransport::previewTunnel());
    auto tunnel = run(tunnels.connect(server.url(), {}));
    std::string frame("\x00\x00\x00\x02{}\xff\x00", 8);
    run(tunnel->send(frame));
    EXPECT_EQ(run(tunnel->receive()), frame);  // echoed as a binary message, bytes unchanged
    run(tunnel->ping());

    // A head and part of a shared body go out as the one message they make, queued in the
    // tunnel's outbox or written straight by a connection without one; the body is not changed.
    std::string big(300'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    const auto shared = SharedBytes::copyOf({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
    run(tunnel->send(frame, shared.slice(1000, 262'144)));
    run(tunnel->send("", shared.slice(299'990, 100)));
    run(tunnel->send(frame, {}));
    EXPECT_EQ(run(tunnel->receive()), frame + big.substr(1000, 262'144));
    EXPECT_EQ(run(tunnel->receive()), big.substr(299'990));
    EXPECT_EQ(run(tunnel->receive()), frame);
    auto direct = connect(EventLoopWebSocketTransport(33'554'432, false), server.url());
    run(direct->sendData(frame, shared.slice(0, 70'000)));
    EXPECT_EQ(run(direct->receiveData()), frame + big.substr(0, 70'000));
    EXPECT_EQ(big.substr(0, 20), std::string(shared.text().substr(0, 20)));
    tunnel->close();
}

// A long write of tunnel frames to a peer that reads nothing until told: 160 frames of 256 KiB
// (40 MiB, far more than the outbox and both sockets' buffers hold), each sent as one text or as
// a head and a shared body. Frames wait in a bounded outbox for the network thread: a send returns
// once its frame is queued, and the frames go out whole and in order once the peer reads.
struct StalledTunnelPeer {
    const char* name;
    bool sharedBodies;  // each frame a head and a shared body, else one text
    // The relay pings while the write waits: each pong goes out between two frames, never inside
    // one. Else the held sender is watched for a second.
    bool pings;
    std::vector<std::string> reported;
    // While the sender is held, an urgent message is sent: it is queued at once, with room of its
    // own, and reaches the peer ahead of the frames queued after it.
    bool urgent = false;  // what the peer says once it has read everything, sorted
};

void PrintTo(const StalledTunnelPeer& c, std::ostream* os) { *os << c.name; }

struct EventLoopTunnelWrite : EventLoopTransport, ::testing::WithParamInterface<StalledTunnelPeer> {};

constexpr int stalledFrames = 160;

boost::asio::awaitable<void> sendStalledFrames(std::shared_ptr<PreviewTunnelConnection> t, bool sharedBodies,
                                               std::atomic<int>* count) {
    for (int i = 0; i < stalledFrames; ++i) {
        std::string head(4, '\0');
        for (int b = 0; b < 4; ++b) head[b] = static_cast<char>((i >> (24 - 8 * b)) & 0xff);
        if (sharedBodies) {
            auto body = SharedBytes::uninitialized(256 * 1024);
            std::fill(body.writable().begin(), body.writable().end(), static_cast<std::uint8_t>(i));
            co_await t->send(std::move(head), std::move(body));
        } else {
            std::string frame(256 * 1024, static_cast<char>(i));
            frame.replace(0, head.size(), head);
            co_await t->send(std::move(frame));
        }
        ++*count;
    }
}

TEST_P(EventLoopTunnelWrite, ToAStalledPeer) {
    const StalledTunnelPeer& c = GetParam();
    ScriptedServer server(R"({"version":"3.9","stall":true,"count":160})");
    EventLoopPreviewTunnelTransport tunnels(EventLoopWebSocketTransport::previewTunnel());
    auto tunnel = run(tunnels.connect(server.url(), {}));
    std::atomic<int> sent = 0;
    bool done = false;
    io.restart();
    auto work = boost::asio::make_work_guard(io);  // the sender waits on the network thread
    boost::asio::co_spawn(io, sendStalledFrames(tunnel, c.sharedBodies, &sent), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return sent.load() > 0; }));
    if (c.pings) {
        // The pings come while the write waits (their pongs too: the connection reads on once
        // they are out).
        server.command("ping");
        ASSERT_EQ(server.lineStartingWith("pinged"), "pinged");
        EXPECT_FALSE(done);
    } else {
        // The sender fills what it can; that it is then held back shows only over time.
        io.run_for(std::chrono::milliseconds(1000));
        EXPECT_LT(sent.load(), stalledFrames);  // waiting for room while the peer reads nothing
    }
    if (c.urgent) {
        bool urgentSent = false;
        boost::asio::co_spawn(io, tunnel->sendUrgent(std::string(4, '\xff')), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            urgentSent = true;
        });
        ASSERT_TRUE(testsupport::runUntil(io, [&] { return urgentSent; }));
        EXPECT_LT(sent.load(), stalledFrames);  // the peer still reads nothing
    }
    server.command("resume");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    work.reset();
    ASSERT_TRUE(done);
    std::vector<std::string> lines;
    while (lines.size() < c.reported.size()) {
        auto line = server.nextLine();
        if (!line) break;
        if (line->starts_with("urgent after ")) {
            EXPECT_LT(std::stoi(line->substr(13)), stalledFrames - 1);  // not behind every frame
            lines.push_back("urgent");
        }
        if (line->starts_with("got ") || line->starts_with("pong ") || line->starts_with("out of")) lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.reported);
    if (c.pings) {
        EXPECT_EQ(run(tunnel->receive()), "pinged");
    }

    // Once the connection has ended, a queued send fails at once.
    EventLoopWebSocketTransport queued = EventLoopWebSocketTransport::previewTunnel();
    auto ws = connect(queued, server.url());
    run(ws->send("close:1000:done"));
    EXPECT_THROW(run(ws->receive()), WebSocketClosed);
    EXPECT_THROW(run(ws->sendData("late")), boost::system::system_error);
    tunnel->close();
}

INSTANTIATE_TEST_SUITE_P(
    EventLoopTransport, EventLoopTunnelWrite,
    ::testing::Values(StalledTunnelPeer{"SendsQueueBoundedAndInOrder", false, false, {"got 160 in order"}},
                      StalledTunnelPeer{
                          "PingsAreAnsweredBetweenFrames", true, true, {"got 160 in order", "pong p0", "pong p1", "pong p2"}},
                      StalledTunnelPeer{"AnUrgentMessageGoesAhead", true, false, {"got 160 in order", "urgent"}, true}),
    [](const ::testing::TestParamInfo<StalledTunnelPeer>& each) { return std::string(each.param.name); });

// Tunnel frames that the connection frames and masks itself, a body masked where it lies when the
// tunnel holds its last copy: `ws` checks every frame (mask, lengths, opcode) and echoes the
// message, which must come back as sent, over TCP and over TLS. The sizes cross each length form
// of the frame header; offsets leave bodies unaligned.
TEST_F(EventLoopTransport, TunnelFramesOfEverySizeArriveWhole) {
    wendro::testing::TestCertificates certificates;
    struct Case {
        std::size_t head, body, offset;
        bool shared;
    };
    const Case cases[] = {{0, 1, 0, false},        {3, 0, 0, false},       {4, 121, 1, false},      {4, 122, 0, true},
                          {125, 1, 3, false},      {0, 65'535, 5, false},  {6, 65'530, 0, true},    {2, 65'535, 7, false},
                          {20, 262'144, 0, false}, {20, 262'144, 3, true}, {1, 1'000'000, 1, false}};
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        ScriptedServer server(secure ? "{\"version\":\"3.9\"," + certificates.tlsOptions() + "}" : R"({"version":"3.9"})");
        EventLoopWebSocketTransport preset = EventLoopWebSocketTransport::previewTunnel();
        if (secure) {
            preset.sslContext = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
            preset.sslContext->load_verify_file((certificates.dir / "ca.pem").string());
        }
        EventLoopPreviewTunnelTransport tunnels(preset);
        auto tunnel = run(tunnels.connect(server.url(secure ? "wss" : "ws", "localhost"), {}));
        std::vector<std::string> expected;
        std::vector<std::pair<std::size_t, SharedBytes>> kept;  // the shared bodies' other copies
        auto sendAll = [&]() -> boost::asio::awaitable<void> {
            for (const auto& c : cases) {
                std::string head(c.head, '\0');
                for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(200 + i);
                auto whole = SharedBytes::uninitialized(c.offset + c.body);
                for (std::size_t i = 0; i < whole.size(); ++i) whole.writable()[i] = static_cast<std::uint8_t>(i * 13 % 253);
                SharedBytes body = whole.slice(c.offset, c.body);
                if (c.shared) kept.emplace_back(expected.size(), body);
                whole = {};
                expected.push_back(head + std::string(body.text()));
                co_await tunnel->send(std::move(head), std::move(body));
            }
        };
        run(sendAll());  // queued back to back: several go out in one write
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(run(tunnel->receive()), expected[i]);
        }
        for (const auto& [i, body] : kept)  // what others hold is left as it was
            EXPECT_EQ(std::string(body.text()), expected[i].substr(cases[i].head));
        tunnel->close();
    }
}

// The trust roots are read once per process, at the first secure connect of any test: this one
// runs in a process of its own, where its connect is the first.
TEST_F(EventLoopTransport, TLSVerifiesAgainstTheTrustRootsOfSSLCertFile) {
    if (!std::getenv("WENDRO_TLS_FRESH_PROCESS")) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        auto child = testsupport::runSelfAsChild(
            {{"WENDRO_TLS_FRESH_PROCESS", "1"}}, false,
            {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
        EXPECT_TRUE(child.exit.success()) << child.out << child.err;
        EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
        return;
    }
    wendro::testing::TestCertificates certificates;
    ScriptedServer server("{\"version\":\"3.9\"," + certificates.tlsOptions() + "}");
    // A context without the test authority among its roots refuses the server: the peer is checked.
    auto system = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    EventLoopWebSocketTransport untrusting(1024, true, 8.0, 8.0, system);
    EXPECT_THROW(connect(untrusting, server.url("wss", "localhost")), WebSocketHandshakeFailed);

    ::setenv("SSL_CERT_FILE", (certificates.dir / "ca.pem").c_str(), 1);
    auto byName = connect(EventLoopWebSocketTransport::relay(), server.url("wss", "localhost"));
    run(byName->send("secure"));
    EXPECT_EQ(run(byName->receive()), "secure");
    auto byAddress = connect(EventLoopWebSocketTransport::relay(), server.url("wss", "127.0.0.1"));
    EXPECT_EQ(byAddress->relayProtocolVersion(), "3.9");
    ::unsetenv("SSL_CERT_FILE");
    // The context was built once; it stays, with the roots it read then.
    EXPECT_EQ(TLSTrustRoots::sharedClientTLSContext(), TLSTrustRoots::sharedClientTLSContext());
    EXPECT_EQ(connect(EventLoopWebSocketTransport::relay(), server.url("wss", "localhost"))->relayProtocolVersion(), "3.9");
}

// The REST calls trust what the WebSocket trusts, and a loopback peer is reached directly even
// when the environment names a proxy.
TEST(UncachedURLSession, TrustsSSLCertFileAndNeverProxiesLoopback) {
    wendro::testing::TestCertificates certificates;
    ScriptedServer server("{" + certificates.tlsOptions() + "}");
    boost::asio::io_context io;  // outlives the session, whose pool posts into it
    UncachedURLSession session(UncachedURLSession::makeConfiguration());
    auto get = [&](const std::string& host) {
        URLRequest request;
        request.url = *URL::parse("https://" + host + ":" + std::to_string(server.port) + "/plain");
        request.timeout = std::chrono::milliseconds(10'000);
        return runAwaitable(io, session.data(request));
    };
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_THROW(get("127.0.0.1"), URLSessionError);  // the test authority is nobody's root

    ::setenv("SSL_CERT_FILE", (certificates.dir / "ca.pem").c_str(), 1);
    ::setenv("https_proxy", "http://192.0.2.1:9", 1);  // unreachable: using it would fail the call
    ::setenv("HTTPS_PROXY", "http://192.0.2.1:9", 1);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        URLResponse response;
        EXPECT_NO_THROW(response = get(host)) << host;
        EXPECT_EQ(response.body, "no upgrade here") << host;
    }
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("SSL_CERT_FILE");
}

TEST(TLSTrustRoots, ChoiceOfBundle) {
    auto probe = [](std::set<std::string> files, std::set<std::string> dirs, std::optional<std::string> env) {
        return TLSTrustRoots::Probe{[files](const std::string& p) { return files.count(p) > 0; },
                                    [dirs](const std::string& p) { return dirs.count(p) > 0; }, env};
    };
    EXPECT_EQ(TLSTrustRoots::chooseBundle(probe({"/my/ca.pem", "/etc/ssl/certs/ca-certificates.crt"}, {}, "/my/ca.pem")),
              "/my/ca.pem");
    EXPECT_EQ(TLSTrustRoots::chooseBundle(probe({"/etc/ssl/certs/ca-certificates.crt"}, {"/my"}, "/my")), std::nullopt);
    EXPECT_EQ(TLSTrustRoots::chooseBundle(probe({"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {}, "")),
              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
    EXPECT_EQ(TLSTrustRoots::chooseBundle(probe({"/etc/ssl/cert.pem", "/usr/share/ssl/certs/ca-bundle.crt"}, {}, std::nullopt)),
              "/usr/share/ssl/certs/ca-bundle.crt");
    EXPECT_EQ(TLSTrustRoots::chooseBundle(probe({"/etc/ssl/cert.pem"}, {"/etc/ssl/certs"}, "/missing")), std::nullopt);
    EXPECT_EQ(TLSTrustRoots::commonCABundlePaths().size(), 4u);
    EXPECT_EQ(TLSTrustRoots::caBundleSearchPaths().size(), 6u);
}

}  // namespace
}  // namespace wendro
