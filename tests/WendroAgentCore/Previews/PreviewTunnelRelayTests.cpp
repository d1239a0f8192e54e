// A preview tunnel against the fixtures relay's tunnel endpoint, serving a real dev server through
// the local HTTP forwarder: what a browser at the relay's public address gets.

#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"
#include "WendroAgentCore/Previews/PreviewFixture.hpp"

#include "Support/FreePort.hpp"

#include <gmock/gmock.h>

namespace wendro::testing {
namespace {

using State = PreviewTunnel::State;
using Kind = PreviewTunnel::State::Kind;

class PreviewTunnelRelay : public PreviewFixture {
protected:
    std::shared_ptr<PreviewTunnel> makeTunnel(
        const std::string& previewId, int port,
        std::chrono::system_clock::time_point expiresAt = std::chrono::system_clock::now() + std::chrono::minutes(10),
        PreviewTunnel::Configuration configuration = {30, 0.05, 0.2}) {
        auto executor = io.get_executor();
        return PreviewTunnel::make(
            executor, previewId, expiresAt, endpointFor(previewId), transport, systemClock(), configuration,
            [executor, port](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
                return LocalHTTPForwarder::make(executor, port, std::move(sink));
            },
            [this](State s) { states.push_back(s); });
    }

    State settle(PreviewTunnel& tunnel, double timeout = 10) { return runAwaitable(io, tunnel.waitUntilSettled(timeout)); }
    State ended(PreviewTunnel& tunnel) {
        EXPECT_TRUE(runUntil(io, [&] { return tunnel.state().isEnded(); }));
        return tunnel.state();
    }

    std::vector<State> states;
};

TEST_F(PreviewTunnelRelay, ServesPagesAssetsBodiesAndRedirectsOfARealDevServer) {
    NodeServer dev("dev-server.mjs");
    const std::string id = createPreview("site");
    auto tunnel = makeTunnel(id, dev.port());
    tunnel->start();
    ASSERT_EQ(settle(*tunnel), State::of(Kind::connected));

    auto page = browse(id, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, ::testing::HasSubstr("dev server"));
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

    auto script = browse(id, "/app.js");
    EXPECT_EQ(script.body, "console.log('app')");

    // The request as the local server saw it: the host, origin and encoding are its own.
    auto echo = browse(id, "/echo?q=1", "POST", std::string("hello body"),
                       {{"Origin", "https://relay.example"}, {"Cookie", "a=1"}, {"X-Custom", "v"}});
    ASSERT_EQ(echo.status, 200);
    auto seen = nlohmann::json::parse(echo.body);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["url"], "/echo?q=1");
    EXPECT_EQ(seen["headers"]["host"], "localhost:" + std::to_string(dev.port()));
    EXPECT_EQ(seen["headers"]["origin"], "http://localhost:" + std::to_string(dev.port()));
    EXPECT_EQ(seen["headers"]["accept-encoding"], "identity");
    EXPECT_EQ(seen["headers"]["cookie"], "a=1");
    EXPECT_EQ(seen["headers"]["x-custom"], "v");
    EXPECT_EQ(seen["body"], "aGVsbG8gYm9keQ==");

    auto redirect = browse(id, "/redirect");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.header("location"), "/target?x=1");

    // Ten MiB streamed without a length arrive whole, in order.
    auto big = browse(id, "/big?n=10485760");
    ASSERT_EQ(big.status, 200);
    ASSERT_EQ(big.body.size(), 10485760u);
    bool intact = true;
    for (std::size_t i = 0; i < big.body.size() && intact; i += 4099)
        intact = static_cast<unsigned char>(big.body[i]) == (i % 65536) % 251;
    EXPECT_TRUE(intact);

    auto missing = browse(id, "/nothing-here");
    EXPECT_EQ(missing.status, 404);

    const std::string cookies = curlHead(id, "/cookies");
    EXPECT_THAT(cookies, ::testing::HasSubstr("set-cookie: a=1; Path=/\r\n"));
    EXPECT_THAT(cookies, ::testing::HasSubstr("set-cookie: b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\n"));
    EXPECT_THAT(cookies, ::testing::HasSubstr("x-kept: yes"));
    EXPECT_THAT(cookies, ::testing::Not(::testing::HasSubstr("x-debug")));

    runAwaitable(io, tunnel->stop());
    EXPECT_EQ(tunnel->state(), State::ended(PreviewTunnel::EndReason::stopped));
}

TEST_F(PreviewTunnelRelay, WhatTheServerHasSentReachesTheBrowserBeforeTheRest) {
    NodeServer dev("dev-server.mjs");
    const std::string id = createPreview();
    auto tunnel = makeTunnel(id, dev.port());
    tunnel->start();
    ASSERT_EQ(settle(*tunnel), State::of(Kind::connected));

    // The browser reads as bytes come; the second part is sent only after it has seen the first.
    SpawnOptions options;
    options.executable = "curl";
    options.arguments = {"-s", "-N", "--noproxy", "*", relay.httpURL() + "/p/" + id + "/drip"};
    options.stdoutMode = ChildStdio::pipe();
    auto curl = PlatformProcess::spawn(options);
    testsupport::PipeLines lines(curl.stdoutPipe.get());
    auto nextLine = [&] {
        std::optional<std::string> line;
        EXPECT_TRUE(runUntil(io, [&] { return (line = lines.next(0)).has_value(); }));
        return line.value_or("");
    };
    EXPECT_EQ(nextLine(), "first");
    EXPECT_EQ(browse(id, "/release").body, "released");
    EXPECT_EQ(nextLine(), "second");
    EXPECT_TRUE(runUntil(io, [&] { return curl.tryWait().has_value(); }));

    runAwaitable(io, tunnel->stop());
}

TEST_F(PreviewTunnelRelay, ForwardingFailuresReachTheBrowserAsTheTunnelsErrorText) {
    const std::string id = createPreview();
    const int freePort = testsupport::freeLoopbackPort();  // nothing listens on it
    auto tunnel = makeTunnel(id, freePort);
    tunnel->start();
    ASSERT_EQ(settle(*tunnel), State::of(Kind::connected));
    auto reply = browse(id, "/");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "本机 " + std::to_string(freePort) + " 端口没有响应");
    runAwaitable(io, tunnel->stop());
}

// The frames a forwarder sends, in order.
struct FrameLog final : PreviewFrameSink {
    boost::asio::awaitable<bool> send(PreviewTunnelFrame frame) override {
        frames.push_back(std::move(frame));
        co_return true;
    }
    std::vector<PreviewTunnelFrame> of(std::int64_t id, PreviewTunnelFrame::Kind kind) const {
        std::vector<PreviewTunnelFrame> found;
        for (const auto& f : frames)
            if (f.id == id && f.kind == kind) found.push_back(f);
        return found;
    }
    std::vector<PreviewTunnelFrame> frames;
};

TEST_F(PreviewTunnelRelay, RequestBodiesAreBoundedPerRequestAndPerTunnel) {
    using FrameKind = PreviewTunnelFrame::Kind;
    NodeServer dev("dev-server.mjs");
    auto log = std::make_shared<FrameLog>();
    auto forwarder = LocalHTTPForwarder::make(io.get_executor(), dev.port(), log);
    auto handle = [&](PreviewTunnelFrame frame) { runAwaitable(io, forwarder->handle(std::move(frame))); };
    const std::string piece(PreviewTunnelFrame::maxChunkBytes, 'b');
    auto upload = [&](std::int64_t id, std::size_t bytes) {
        handle(PreviewTunnelFrame::request(id, "POST", "/echo", {}));
        for (std::size_t sent = 0; sent < bytes; sent += piece.size())
            handle(PreviewTunnelFrame::data(id, piece.substr(0, std::min(piece.size(), bytes - sent))));
    };
    auto errorsOf = [&](std::int64_t id) {
        std::vector<std::string> messages;
        for (const auto& f : log->of(id, FrameKind::error)) messages.push_back(f.message);
        return messages;
    };

    // One byte over 16 MiB: one error, and the rest of that request is ignored.
    upload(1, LocalHTTPForwarder::maxBodyBytes + 1);
    handle(PreviewTunnelFrame::end(1));
    ASSERT_TRUE(runUntil(io, [&] { return !errorsOf(1).empty(); }));
    EXPECT_EQ(errorsOf(1), std::vector<std::string>{"请求体超过 16 MiB"});

    // Four bodies of 16 MiB still arriving fill the tunnel's 64 MiB: a fifth's first byte is refused.
    for (int id = 2; id <= 5; ++id) upload(id, LocalHTTPForwarder::maxBodyBytes);
    upload(6, 1);
    ASSERT_TRUE(runUntil(io, [&] { return !errorsOf(6).empty(); }));
    EXPECT_EQ(errorsOf(6), std::vector<std::string>{"同时上传的请求体超过 64 MiB，请稍后再试"});

    // An aborted upload gives its room back.
    handle(PreviewTunnelFrame::abort(2));
    upload(7, 5);
    handle(PreviewTunnelFrame::end(7));
    ASSERT_TRUE(runUntil(io, [&] { return !log->of(7, FrameKind::end).empty(); }));
    std::string echoed;
    for (const auto& f : log->of(7, FrameKind::data)) echoed += f.payload;
    EXPECT_EQ(nlohmann::json::parse(echoed)["body"], "YmJiYmI=");
    for (int id = 1; id <= 6; ++id) EXPECT_TRUE(log->of(id, FrameKind::response).empty()) << id;
    runAwaitable(io, forwarder->shutdown());
}

TEST_F(PreviewTunnelRelay, WebSocketsAreProxiedSoLiveReloadWorks) {
    NodeServer dev("dev-server.mjs");
    const std::string id = createPreview();
    auto tunnel = makeTunnel(id, dev.port());
    tunnel->start();
    ASSERT_EQ(settle(*tunnel), State::of(Kind::connected));

    EventLoopWebSocketTransport browser = EventLoopWebSocketTransport::local();
    const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/p/" + id + "/ws";
    auto socket = runAwaitable(io, browser.connect(url, {{"Sec-WebSocket-Protocol", "echo"}}));
    auto hello = nlohmann::json::parse(runAwaitable(io, socket->receive()));
    EXPECT_EQ(hello["hello"], nullptr);
    EXPECT_EQ(hello["host"], "localhost:" + std::to_string(dev.port()));
    runAwaitable(io, socket->send("ping one"));
    EXPECT_EQ(runAwaitable(io, socket->receive()), "ping one");
    runAwaitable(io, socket->send("close-me"));
    try {
        runAwaitable(io, socket->receive());
        ADD_FAILURE() << "the local server's close did not reach the browser";
    } catch (const WebSocketClosed& closed) {
        EXPECT_EQ(closed.code, 4100);
        EXPECT_EQ(closed.reason, "asked to");
    }
    socket->close();

    // A path the local server does not upgrade is refused with the tunnel's close.
    auto refused = runAwaitable(io,
                                browser.connect("ws://127.0.0.1:" + std::to_string(relay.port()) + "/p/" + id + "/nows", {}));
    try {
        runAwaitable(io, refused->receive());
        ADD_FAILURE() << "a refused upgrade gave a message";
    } catch (const WebSocketClosed& closed) {
        EXPECT_EQ(closed.code, 1011);
    }
    refused->close();
    runAwaitable(io, tunnel->stop());
}

TEST_F(PreviewTunnelRelay, TheRelaysCloseCodesAndRefusalsDecideBetweenRetryingAndEnding) {
    NodeServer dev("dev-server.mjs");
    const std::string id = createPreview();

    {  // A drop reconnects; the relay sees a second tunnel connection.
        auto tunnel = makeTunnel(id, dev.port());
        tunnel->start();
        ASSERT_EQ(settle(*tunnel), State::of(Kind::connected));
        relay.control({{"op", "tunnelClose"}, {"previewId", id}, {"code", 1000}});
        relay.waitEvents(io, "tunnelConnected", 2);
        ASSERT_TRUE(runUntil(io, [&] { return tunnel->isConnected(); }));
        EXPECT_THAT(states, ::testing::Contains(State::of(Kind::disconnected)));
        EXPECT_EQ(browse(id, "/app.js").status, 200);

        // An undecodable message is dropped and the connection goes on.
        relay.control({{"op", "tunnelSend"}, {"previewId", id}, {"bytesBase64", "AAAA"}});
        EXPECT_EQ(browse(id, "/app.js").status, 200);
        EXPECT_TRUE(tunnel->isConnected());

        relay.control({{"op", "tunnelClose"}, {"previewId", id}, {"code", 4000}, {"reason", "replaced"}});
        EXPECT_EQ(ended(*tunnel), State::ended(PreviewTunnel::EndReason::replaced));
        runAwaitable(io, tunnel->stop());
        EXPECT_EQ(tunnel->state(), State::ended(PreviewTunnel::EndReason::replaced));
    }
    {
        states.clear();
        auto tunnel = makeTunnel(id, dev.port());
        tunnel->start();
        ASSERT_EQ(settle(*tunnel), State::of(Kind::connected));
        relay.control({{"op", "tunnelClose"}, {"previewId", id}, {"code", 4001}});
        EXPECT_EQ(ended(*tunnel), State::ended(PreviewTunnel::EndReason::revoked));
        runAwaitable(io, tunnel->stop());
    }
    {  // The relay knows no such preview: gone, without a retry.
        auto tunnel = makeTunnel("p-unknown", dev.port());
        tunnel->start();
        EXPECT_EQ(settle(*tunnel), State::ended(PreviewTunnel::EndReason::gone));
        runAwaitable(io, tunnel->stop());
    }
    {  // 401: revoked. 500 and 429: retried after the back-off, then connected.
        relay.control({{"op", "upgrade"}, {"answers", {{{"status", 500}}, {{"status", 429}}}}});
        auto retried = makeTunnel(id, dev.port());
        retried->start();
        EXPECT_EQ(settle(*retried), State::of(Kind::connected));
        runAwaitable(io, retried->stop());

        relay.control({{"op", "upgrade"}, {"status", 401}});
        auto revoked = makeTunnel(id, dev.port());
        revoked->start();
        EXPECT_EQ(settle(*revoked), State::ended(PreviewTunnel::EndReason::revoked));
        runAwaitable(io, revoked->stop());
    }
}

TEST_F(PreviewTunnelRelay, AnExpiredPreviewNeverConnectsAndStopTwiceEndsOnce) {
    const std::string id = createPreview();
    auto expired = makeTunnel(id, 1, std::chrono::system_clock::now() - std::chrono::seconds(1));
    expired->start();
    EXPECT_EQ(settle(*expired), State::ended(PreviewTunnel::EndReason::expired));
    runAwaitable(io, expired->stop());
    relay.sync();
    EXPECT_EQ(relay.count("tunnelConnected"), 0u);

    states.clear();
    auto never = makeTunnel(id, 1);
    runAwaitable(io, never->stop());
    runAwaitable(io, never->stop());
    never->start();
    EXPECT_EQ(states, (std::vector<State>{State::ended(PreviewTunnel::EndReason::stopped)}));
    EXPECT_EQ(runAwaitable(io, never->waitUntilSettled(5)), State::ended(PreviewTunnel::EndReason::stopped));
}

}  // namespace
}  // namespace wendro::testing
