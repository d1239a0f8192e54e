#include "WendroConnectors/OpenClaw/OpenClawGateway.hpp"

#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectors/OpenClaw/ScriptedGateway.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace wendro {

void PrintTo(const OpenClawGatewayError& e, std::ostream* os) {
    *os << static_cast<int>(e.kind) << " " << e.code.value_or("-") << " " << e.message;
}

namespace {

using Kind = OpenClawGatewayError::Kind;
using testing::ScriptedGateway;
using testsupport::runAwaitable;
using testsupport::runUntil;

JSONValue json(std::string_view text) { return JSONValue::parse(text); }

// --- the protocol without sockets ---

TEST(OpenClawProtocol, ConnectParamsCarryTheClientAndOnlyLoopbackGetsCredentials) {
    JSONValue params = OpenClawProtocol::connectParams("1.0.5", "tok", "pw", true);
    EXPECT_EQ(
        params.serialized(),
        R"({"auth":{"password":"pw","token":"tok"},"caps":["tool-events","exec-approvals"],)"
        R"("client":{"displayName":"Wendro","id":"gateway-client","mode":"backend","platform":"linux","version":"1.0.5"},)"
        R"("maxProtocol":4,"minProtocol":4,"role":"operator",)"
        R"("scopes":["operator.read","operator.write","operator.approvals"],"userAgent":"wendro/1.0.5"})");
    EXPECT_EQ(OpenClawProtocol::connectParams("1.0.5", std::nullopt, std::nullopt, true)["auth"], nullptr);
    EXPECT_EQ(OpenClawProtocol::connectParams("1.0.5", "tok", "pw", false)["auth"], nullptr)
        << "credentials never leave the machine";
    JSONValue unversioned = OpenClawProtocol::connectParams("", std::nullopt, std::nullopt, true);
    EXPECT_EQ(*unversioned.valueAtPath({"client", "version"})->stringValue(), "0.0.0");
    EXPECT_EQ(*unversioned["userAgent"]->stringValue(), "wendro/");
}

TEST(OpenClawProtocol, LoopbackURLsAndHostAndPort) {
    EXPECT_TRUE(OpenClawProtocol::isLoopbackURL("ws://127.0.0.1:18789"));
    EXPECT_TRUE(OpenClawProtocol::isLoopbackURL("ws://127.1.2.3:1"));
    EXPECT_TRUE(OpenClawProtocol::isLoopbackURL("ws://localhost:1"));
    EXPECT_TRUE(OpenClawProtocol::isLoopbackURL("ws://[::1]:1"));
    EXPECT_FALSE(OpenClawProtocol::isLoopbackURL("ws://10.0.0.1:1"));
    EXPECT_FALSE(OpenClawProtocol::isLoopbackURL("ws://127.0.0.1.example.com:1"));
    EXPECT_FALSE(OpenClawProtocol::isLoopbackURL("not a url"));
    EXPECT_EQ(OpenClawProtocol::hostAndPort("ws://127.0.0.1:18789"), "127.0.0.1:18789");
    EXPECT_EQ(OpenClawProtocol::hostAndPort("ws://gateway.local/x"), "gateway.local");
    EXPECT_EQ(OpenClawProtocol::hostAndPort("nonsense"), "nonsense");
}

TEST(OpenClawProtocol, HelloCheck) {
    EXPECT_NO_THROW(OpenClawProtocol::checkHello(json("{}")));
    EXPECT_NO_THROW(OpenClawProtocol::checkHello(json(R"({"type":"hello-ok","protocol":4.0})")));
    EXPECT_NO_THROW(OpenClawProtocol::checkHello(json(R"({"protocol":"4"})")));
    EXPECT_NO_THROW(OpenClawProtocol::checkHello(json(R"({"protocol":4.5})")));
    try {
        OpenClawProtocol::checkHello(json(R"({"protocol":5})"));
        ADD_FAILURE();
    } catch (const OpenClawGatewayError& e) {
        EXPECT_EQ(e, OpenClawGatewayError(Kind::protocolMismatch, std::nullopt,
                                          "OpenClaw Gateway 的协议版本是 v5，Wendro 只支持 v4，请升级两边中较旧的一方"));
    }
    try {
        OpenClawProtocol::checkHello(json(R"({"type":"hello"})"));
        ADD_FAILURE();
    } catch (const OpenClawGatewayError& e) {
        EXPECT_EQ(e, OpenClawGatewayError(Kind::rejected, std::nullopt,
                                          "OpenClaw Gateway 拒绝了连接：握手应答不是 hello-ok（hello）"));
    }
}

TEST(OpenClawProtocol, DecodingFrames) {
    using namespace OpenClawProtocol;
    auto ok = std::get<Response>(decode(R"({"type":"res","id":"wendro-3","ok":true})"));
    EXPECT_EQ(ok.id, "wendro-3");
    EXPECT_EQ(std::get<JSONValue>(ok.outcome), JSONValue());
    auto failed = std::get<Response>(decode(R"({"type":"res","id":"wendro-3","ok":false})"));
    EXPECT_EQ(std::get<OpenClawGatewayError>(failed.outcome),
              OpenClawGatewayError(Kind::requestFailed, std::nullopt, "未知错误"));
    auto stringTrue = std::get<Response>(decode(R"({"type":"res","id":"a","ok":"true","error":{"code":"E","message":"m"}})"));
    EXPECT_EQ(std::get<OpenClawGatewayError>(stringTrue.outcome), OpenClawGatewayError(Kind::requestFailed, "E", "m"));
    EXPECT_EQ(std::get<Response>(decode(R"({"type":"res","id":7,"ok":true})")).id, "7");
    EXPECT_TRUE(std::holds_alternative<Ignored>(decode(R"({"type":"res","id":true,"ok":true})")));
    EXPECT_TRUE(std::holds_alternative<Ignored>(decode(R"({"type":"ping"})")));
    EXPECT_TRUE(std::holds_alternative<Ignored>(decode(R"({"type":"event","event":3})")));
    EXPECT_TRUE(std::holds_alternative<Undecodable>(decode("not json")));
    EXPECT_TRUE(std::holds_alternative<Undecodable>(decode(R"({"type":1})")));
    auto event = std::get<Event>(decode(R"({"type":"event","event":"chat"})"));
    EXPECT_EQ(event.name, "chat");
    EXPECT_EQ(event.payload, std::nullopt);
    EXPECT_EQ(requestFrame("wendro-1", "sessions.list", std::nullopt),
              R"({"id":"wendro-1","method":"sessions.list","type":"req"})");
}

// --- the client against a scripted gateway ---

struct GatewayClient : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<WebSocketTransport> transport = std::make_shared<EventLoopWebSocketTransport>(
        EventLoopWebSocketTransport::local());

    std::vector<std::shared_ptr<OpenClawGateway>> made;

    // A gateway's end returns once the event-loop thread holds nothing of it.
    void TearDown() override {
        for (auto& gateway : made) runAwaitable(io, gateway->close());
    }

    std::shared_ptr<OpenClawGateway> client(const std::string& url, OpenClawGateway::Configuration c = {}) {
        c.url = url;
        c.clientVersion = "1.0.5";
        made.push_back(OpenClawGateway::create(io.get_executor(), transport, c, systemClock()));
        return made.back();
    }
    std::vector<OpenClawGateway::Event> drain(const std::shared_ptr<OpenClawGateway>& gateway) {
        std::vector<OpenClawGateway::Event> events;
        auto body = [](std::shared_ptr<OpenClawGateway> g, std::vector<OpenClawGateway::Event>* out) -> asio::awaitable<void> {
            while (auto event = co_await g->nextEvent()) out->push_back(std::move(*event));
        };
        runAwaitable(io, body(gateway, &events));
        return events;
    }
    template <class T>
    OpenClawGatewayError failure(asio::awaitable<T> work) {
        try {
            runAwaitable(io, std::move(work));
        } catch (const OpenClawGatewayError& error) {
            return error;
        }
        throw std::runtime_error("no gateway error");
    }
};

TEST_F(GatewayClient, HandshakesThenPairsRequestsWithReplies) {
    ScriptedGateway gateway(R"({"replies":{"sessions.list":{"payload":{"sessions":[{"key":"k"}]}}}})");
    auto c = client(gateway.url());
    JSONValue hello = runAwaitable(io, c->connect());
    EXPECT_EQ(*hello["type"]->stringValue(), "hello-ok");
    EXPECT_TRUE(c->isConnected());
    JSONValue reply = runAwaitable(io, c->request("sessions.list", JSONValue::object({{"limit", 1}})));
    EXPECT_EQ(reply.serialized(), R"({"sessions":[{"key":"k"}]})");
    auto connects = gateway.requests("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(*connects[0]["id"]->stringValue(), "wendro-1");
    EXPECT_EQ(*gateway.requests("sessions.list")[0]["id"]->stringValue(), "wendro-2");
    EXPECT_EQ(failure(c->connect()).message, "OpenClaw Gateway 连接已经用过，需要重新建立");

    gateway.sendEvent("connect.challenge", "{}");
    gateway.sendEvent("chat", R"({"sessionKey":"k"})");
    auto first = runAwaitable(io, c->nextEvent());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "chat") << "a late challenge is no event";
    runAwaitable(io, c->close());
    runAwaitable(io, c->close());
    auto events = drain(c);
    ASSERT_EQ(events.size(), 1u) << "the disconnect comes once";
    EXPECT_EQ(events[0].kind, OpenClawGateway::Event::Kind::disconnected);
    EXPECT_EQ(events[0].reason, "连接已关闭");
    EXPECT_EQ(failure(c->request("sessions.list", std::nullopt)).message, "OpenClaw Gateway 没有连上");
}

TEST_F(GatewayClient, AGatewayWithoutChallengeIsStillReached) {
    ScriptedGateway gateway(R"({"challenge":false})");
    OpenClawGateway::Configuration c;
    c.challengeTimeout = 0.2;
    auto gatewayClient = client(gateway.url(), c);
    EXPECT_NO_THROW(runAwaitable(io, gatewayClient->connect()));
    runAwaitable(io, gatewayClient->close());
}

TEST_F(GatewayClient, HandshakeFailures) {
    {
        ScriptedGateway gateway(R"({"token":"right"})");
        OpenClawGateway::Configuration c;
        c.token = "wrong";
        auto gatewayClient = client(gateway.url(), c);
        EXPECT_EQ(failure(gatewayClient->connect()),
                  OpenClawGatewayError(Kind::rejected, "UNAUTHORIZED", "OpenClaw Gateway 拒绝了连接：bad token"));
        auto events = drain(gatewayClient);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].reason, "连接已关闭");
    }
    {
        ScriptedGateway gateway(R"({"replies":{"connect":{"payload":{"type":"hello-ok","protocol":3}}}})");
        EXPECT_EQ(failure(client(gateway.url())->connect()).kind, Kind::protocolMismatch);
    }
    {
        ScriptedGateway gateway(R"({"replies":{"connect":{"silent":true}}})");
        OpenClawGateway::Configuration c;
        c.connectTimeout = 0.3;
        const std::string address = "127.0.0.1:" + std::to_string(gateway.port);
        EXPECT_EQ(failure(client(gateway.url(), c)->connect()),
                  OpenClawGatewayError(Kind::timedOut, std::nullopt, "OpenClaw Gateway 握手超时（" + address + "）"));
    }
    // Nothing listens on a port that was just free.
    int freePort = 0;
    {
        ScriptedGateway gateway;
        freePort = gateway.port;
    }
    auto nobody = client("ws://127.0.0.1:" + std::to_string(freePort));
    EXPECT_EQ(failure(nobody->connect()),
              OpenClawGatewayError(Kind::unreachable, std::nullopt,
                                   "连不上 OpenClaw Gateway（127.0.0.1:" + std::to_string(freePort) + "）"));
    auto events = drain(nobody);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, "连接失败");
}

TEST_F(GatewayClient, RequestsTimeOutFailAndEndWithTheConnection) {
    ScriptedGateway gateway(
        R"({"replies":{"sessions.list":{"silent":true},"chat.send":{"error":{"code":"BUSY","message":"busy now"}}}})");
    auto c = client(gateway.url());
    runAwaitable(io, c->connect());
    EXPECT_EQ(failure(c->request("sessions.list", std::nullopt, 0.6)),
              OpenClawGatewayError(Kind::timedOut, std::nullopt, "OpenClaw Gateway 在 1 秒内没有回应 sessions.list"));
    EXPECT_EQ(failure(c->request("chat.send", JSONValue::object({}))),
              OpenClawGatewayError(Kind::requestFailed, "BUSY", "busy now"));

    // A request waiting when the peer closes fails as closed; the stream says why.
    std::optional<OpenClawGatewayError> waiting;
    auto body = [](std::shared_ptr<OpenClawGateway> g, std::optional<OpenClawGatewayError>* out) -> asio::awaitable<void> {
        try {
            co_await g->request("sessions.list", std::nullopt);
        } catch (const OpenClawGatewayError& e) {
            *out = e;
        }
    };
    boost::asio::co_spawn(io, body(c, &waiting), boost::asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return gateway.requests("sessions.list").size() == 2; }));
    gateway.command(R"({"close":1000,"reason":"bye"})");
    ASSERT_TRUE(runUntil(io, [&] { return waiting.has_value(); }));
    EXPECT_EQ(*waiting, OpenClawGatewayError(Kind::closed, std::nullopt, "OpenClaw Gateway 连接已断开"));
    auto events = drain(c);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().reason, "连接被关闭（1000：bye）");
    EXPECT_FALSE(c->isConnected());
}

// A gateway's end waits for what it had on the network thread, so its context may go right
// after: a closed one, and one whose handshake failed.
TEST(GatewayEnd, NothingOfAGatewayOutlivesItsEnd) {
    ScriptedGateway open;
    ScriptedGateway rejecting(R"({"token":"right"})");
    auto transport = std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::local());
    auto gatewayAt = [&](boost::asio::io_context& io, const ScriptedGateway& peer) {
        OpenClawGateway::Configuration c;
        c.url = peer.url();
        c.clientVersion = "1.0.5";
        c.token = "wrong";
        return OpenClawGateway::create(io.get_executor(), transport, c, systemClock());
    };
    {
        boost::asio::io_context io;
        auto gateway = gatewayAt(io, open);
        runAwaitable(io, gateway->connect());
        runAwaitable(io, gateway->close());
    }
    {
        boost::asio::io_context io;
        EXPECT_THROW(runAwaitable(io, gatewayAt(io, rejecting)->connect()), OpenClawGatewayError);
    }
}

}  // namespace
}  // namespace wendro
