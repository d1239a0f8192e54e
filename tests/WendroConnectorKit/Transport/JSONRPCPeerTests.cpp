#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include "WendroConnectorKit/TransportTestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

using namespace wendro;
using wendro::testing::LogCapture;
using wendro::testsupport::runAwaitable;
namespace asio = boost::asio;

namespace {

struct PeerFixture : ::testing::Test {
    asio::io_context io;
    std::vector<std::string> sent;
    std::shared_ptr<JSONRPCPeer> peer = JSONRPCPeer::create(io.get_executor(),
                                                            [this](std::string t) { sent.push_back(std::move(t)); });
    LogCapture logs;

    void feed(std::string_view bytes) { runAwaitable(io, peer->receive(bytes)); }
    // Starts a request without waiting for it; its outcome lands in `result`/`error`.
    struct Pending {
        std::optional<JSONValue> result;
        std::exception_ptr error;
        bool done = false;
    };
    std::shared_ptr<Pending> start(std::string method, JSONValue params, std::optional<double> timeout = {}) {
        auto p = std::make_shared<Pending>();
        asio::co_spawn(io, peer->request(std::move(method), std::move(params), timeout),
                       [p](std::exception_ptr e, JSONValue v) {
                           p->done = true;
                           p->error = e;
                           if (!e) p->result = std::move(v);
                       });
        testsupport::settle(io);
        return p;
    }
    void settle() { testsupport::settle(io); }
};

template <class E>
E errorOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const E& error) {
        return error;
    }
    throw std::runtime_error("other error");
}

}  // namespace

TEST_F(PeerFixture, RequestsAreWrittenSortedWithIncreasingIds) {
    auto a = start("session/new", JSONValue::object({{"cwd", "/tmp/x"}, {"b", 1}}));
    auto b = start("ping", JSONValue());
    peer->notify("session/cancel", JSONValue::object({{"sessionId", "s"}}));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"b":1,"cwd":"/tmp/x"}})");
    EXPECT_EQ(sent[1], R"({"id":2,"jsonrpc":"2.0","method":"ping","params":null})");
    EXPECT_EQ(sent[2], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");

    // Responses split at every byte boundary, CR LF endings, out of order, a float id.
    std::string wire =
        "{\"jsonrpc\":\"2.0\",\"id\":2.0,\"result\":\"pong\"}\r\n{\"id\":1,\"result\":{\"sessionId\":\"abc\"}}\n";
    for (char c : wire) feed(std::string_view(&c, 1));
    settle();
    ASSERT_TRUE(a->done && b->done);
    EXPECT_EQ(*a->result, JSONValue::object({{"sessionId", "abc"}}));
    EXPECT_EQ(*b->result, JSONValue("pong"));
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PeerFixture, ErrorResponsesAndOddResponses) {
    auto a = start("a", JSONValue());
    auto b = start("b", JSONValue());
    auto c = start("c", JSONValue());
    feed(R"({"id":1,"error":{"code":-32602,"message":"bad","data":[1]}})"
         "\n"
         R"({"id":2,"error":"oops"})"
         "\n"
         R"({"id":3,"error":null})"
         "\n"
         R"({"id":"3","result":1})"
         "\n"
         R"({"id":99,"result":1})"
         "\n"
         R"([{"id":1}])"
         "\n"
         "\n   \n\t\nnot json\n");
    settle();
    EXPECT_EQ(errorOf<JSONRPCError>(a->error), JSONRPCError(-32602, "bad", JSONValue::array({1})));
    EXPECT_EQ(errorOf<JSONRPCError>(b->error), JSONRPCError(-32603, "未知错误"));
    EXPECT_EQ(*c->result, JSONValue());
    EXPECT_EQ(logs.count("jsonrpc: response with non-integer id, dropped"), 1u);
    EXPECT_EQ(logs.count("jsonrpc: response for unknown or already-settled id, dropped"), 1u);
    EXPECT_EQ(logs.count("jsonrpc: message with neither method nor id, dropped"), 1u);
    EXPECT_EQ(logs.count("[wendro.agent:jsonrpc] ERROR: jsonrpc: undecodable line (1 bytes)"), 1u);  // the tab
    // What it said is the peer's own text: a user's log shows it only when asked to.
    EXPECT_EQ(logs.count("jsonrpc: undecodable line (8 bytes): <private>"), 1u);
    EXPECT_EQ(logs.lines().size(), 5u);
}

TEST_F(PeerFixture, IncomingRequestsAreAnsweredWithTheirOwnId) {
    feed(R"({"jsonrpc":"2.0","id":"x-1","method":"fs/read","params":{}})"
         "\n");
    settle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"error":{"code":-32601,"message":"不支持 fs/read"},"id":"x-1","jsonrpc":"2.0"})");

    std::vector<std::pair<std::string, bool>> observed;
    peer->setResponseObserver([&](const std::string& m, const JSONValue* r) { observed.emplace_back(m, r != nullptr); });
    peer->setHandlers(
        [](std::string method, JSONValue params) -> asio::awaitable<JSONValue> {
            if (method == "echo") co_return params;
            if (method == "rpc") throw JSONRPCError(-32602, "参数不对", JSONValue("d"));
            if (method == "nan") co_return JSONValue(std::nan(""));
            throw std::runtime_error("坏了");
        },
        {});
    sent.clear();
    feed(R"({"id":null,"method":"echo","params":{"a":[1,2]}})"
         "\n"
         R"({"id":7,"method":"rpc"})"
         "\n"
         R"({"id":8,"method":"other"})"
         "\n"
         R"({"id":9,"method":"nan"})"
         "\n");
    settle();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], R"({"id":null,"jsonrpc":"2.0","result":{"a":[1,2]}})");
    EXPECT_EQ(sent[1], R"({"error":{"code":-32602,"data":"d","message":"参数不对"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(sent[2], R"({"error":{"code":-32603,"message":"坏了"},"id":8,"jsonrpc":"2.0"})");
    EXPECT_EQ(sent[3], R"({"error":{"code":-32603,"message":"结果无法编码为 JSON"},"id":9,"jsonrpc":"2.0"})");
    EXPECT_EQ(logs.count("jsonrpc: response unencodable, falling back to internalError"), 1u);
    EXPECT_EQ(observed,
              (std::vector<std::pair<std::string, bool>>{{"echo", true}, {"rpc", false}, {"other", false}, {"nan", false}}));
}

TEST_F(PeerFixture, NotificationsRunInOrderInsideTheReceivePass) {
    std::vector<std::string> seen;
    peer->setHandlers({}, [&](std::string method, JSONValue params) -> asio::awaitable<void> {
        seen.push_back(method + ":" + params.serialized());
        co_return;
    });
    feed(R"({"method":"a"})"
         "\n"
         R"({"method":"b","params":[1]})"
         "\n"
         R"({"method":"c","params":{}})");
    EXPECT_EQ(seen, (std::vector<std::string>{"a:{}", "b:[1]"}));
    feed("\n");
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(PeerFixture, TimeoutUnencodableAndClose) {
    auto timed = start("slow", JSONValue(), 0.05);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return timed->done; }));
    auto timeout = errorOf<JSONRPCPeerError>(timed->error);
    EXPECT_EQ(timeout, JSONRPCPeerError::timeout("slow"));
    EXPECT_STREQ(timeout.what(), "等 slow 的回应超时");
    feed(R"({"id":1,"result":true})"
         "\n");
    EXPECT_EQ(logs.count("unknown or already-settled"), 1u);

    auto bad = start("bad", JSONValue::object({{"x", std::nan("")}}));
    EXPECT_EQ(errorOf<JSONRPCPeerError>(bad->error), JSONRPCPeerError::unencodable("bad"));
    EXPECT_STREQ(errorOf<JSONRPCPeerError>(bad->error).what(), "bad 的参数无法编码成 JSON");
    sent.clear();
    auto r1 = start("m", JSONValue());
    auto r2 = start("m", JSONValue());
    auto r3 = start("m", JSONValue());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[0].starts_with(R"({"id":2,)"));  // the failed request consumed no id
    peer->close("agent exited");
    peer->close("another");
    settle();
    for (auto& r : {r1, r2, r3}) EXPECT_EQ(errorOf<JSONRPCPeerError>(r->error), JSONRPCPeerError::closed("agent exited"));
    auto after = start("m", JSONValue());
    EXPECT_STREQ(errorOf<JSONRPCPeerError>(after->error).what(), "agent exited");
    EXPECT_TRUE(peer->isClosed());
    sent.clear();
    peer->notify("n", JSONValue());
    feed(R"({"id":5,"method":"x"})"
         "\n");
    settle();
    EXPECT_TRUE(sent.empty());
}

TEST_F(PeerFixture, OverlongLineIsDroppedAndItsTailReadAsALine) {
    std::string chunk(65536, 'x');
    std::size_t fed = 0;
    while (fed <= JSONRPCPeer::maxLineBytes) {
        feed(chunk);
        fed += chunk.size();
        if (logs.count("over limit")) break;
    }
    EXPECT_EQ(logs.count("jsonrpc line over limit, dropped 16842752 bytes"), 1u);
    feed("yy\n");
    EXPECT_EQ(logs.count("jsonrpc: undecodable line (2 bytes)"), 1u);
    // A long line that arrives complete is handled as a line.
    std::string big = R"({"method":"n","params":")" + std::string(17'000'000, 'a') + "\"}\n";
    std::size_t got = 0;
    peer->setHandlers({}, [&](std::string, JSONValue params) -> asio::awaitable<void> {
        got = params.stringValue()->size();
        co_return;
    });
    feed(big);
    EXPECT_EQ(got, 17'000'000u);
}
