#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "WendroConnectorKit/TransportTestSupport.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>

using namespace wendro;
using wendro::testsupport::runAwaitable;
namespace asio = boost::asio;

namespace {

// Plays back a fixed sequence of chunks; after the last one it reports the end of the stream.
class ScriptedTransport : public HookTransport {
public:
    explicit ScriptedTransport(std::deque<HookReceivedChunk> chunks) : chunks_(std::move(chunks)) {}
    asio::awaitable<HookReceivedChunk> receiveChunk() override {
        ++receives;
        if (chunks_.empty()) co_return HookReceivedChunk{};
        auto c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return c;
    }
    asio::awaitable<void> sendFinal(std::string) override { co_return; }
    void watchForDisconnect(std::function<void()>) override {}
    void cancel() override {}
    int receives = 0;

private:
    std::deque<HookReceivedChunk> chunks_;
};

using Result = std::variant<LocalHookServer::Request, std::pair<int, std::string>>;

Result read(std::deque<HookReceivedChunk> chunks, std::size_t maxBody = 64) {
    asio::io_context io;
    ScriptedTransport transport(std::move(chunks));
    try {
        return runAwaitable(io, LocalHookServer::readRequest(transport, maxBody));
    } catch (const LocalHookServer::BadRequest& bad) {
        return std::make_pair(bad.status, bad.message);
    }
}

Result readText(std::string text, std::size_t maxBody = 64) { return read({{std::move(text), false}}, maxBody); }

}  // namespace

TEST(LocalHookServerHTTP, MalformedRequestsGetTheirStatusAndText) {
    struct Case {
        std::string request;
        int status;
        const char* message;
    };
    std::string big = "POST / HTTP/1.1\r\nX: " + std::string(16'400, 'a');
    for (const auto& c : std::vector<Case>{
             {"", 400, "请求头不完整"},
             {"POST / HTTP/1.1\r\n", 400, "请求头不完整"},
             {big, 431, "请求头过长"},
             {"POST  / HTTP/1.1\r\n\r\n", 400, "请求行无法解析"},
             {"POST /\r\n\r\n", 400, "请求行无法解析"},
             {"POST / HTTX/1.1\r\n\r\n", 400, "请求行无法解析"},
             {"POST / HTTP/1.1\r\nNoColon\r\n\r\n", 400, "请求头无法解析"},
             {"POST / HTTP/1.1\r\n  : x\r\n\r\n", 400, "请求头无法解析"},
             {"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, "只支持 POST"},
             {"GET / HTTP/1.1\r\nbroken\r\n\r\n", 400, "请求头无法解析"},
             {"POST / HTTP/1.1\r\n\r\n", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: 5 bytes\r\n\r\n", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\nhello", 400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: \xC2\xA0"
              "5\r\n\r\nhello",
              400, "缺少或非法的 Content-Length"},
             {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "请求头无法解析"},
             {"POST / HTTP/1.1\r\n  x-a: 1\r\nContent-Length: 0\r\n\r\n", 400, "请求头无法解析"},
             {"POST / HTTP/1.1\r\nX-A : 1\r\nContent-Length: 0\r\n\r\n", 400, "请求头无法解析"},
             {"POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413, "请求体过大"},
             {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf", 400, "请求体不完整"},
         }) {
        auto r = readText(c.request);
        ASSERT_TRUE((std::holds_alternative<std::pair<int, std::string>>(r))) << c.request;
        EXPECT_EQ(std::get<1>(r), std::make_pair(c.status, std::string(c.message))) << c.request;
    }
    // A chunk that ends the stream is not followed by another receive.
    auto r = read({{"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf", true}});
    EXPECT_EQ(std::get<1>(r).second, "请求体不完整");
}

TEST(LocalHookServerHTTP, HeadLimitHoldsHoweverTheHeadArrives) {
    std::string head = "POST / HTTP/1.1\r\nX: ";
    auto ok = read({{head + std::string(16'000, 'a'), false}, {"\r\nContent-Length: 0\r\n\r\n", false}});
    EXPECT_TRUE(std::holds_alternative<LocalHookServer::Request>(ok));
    std::string big = head + std::string(20'000, 'a') + "\r\nContent-Length: 0\r\n\r\n";
    auto single = readText(big);
    ASSERT_TRUE((std::holds_alternative<std::pair<int, std::string>>(single)));
    EXPECT_EQ(std::get<1>(single).first, 431);
    std::deque<HookReceivedChunk> pieces;
    for (std::size_t i = 0; i < big.size(); i += 1'000) pieces.push_back({big.substr(i, 1'000), false});
    auto split = read(std::move(pieces));
    ASSERT_TRUE((std::holds_alternative<std::pair<int, std::string>>(split)));
    EXPECT_EQ(std::get<1>(split).first, 431);
}

TEST(LocalHookServerHTTP, ReadsHeadersBodyAndPath) {
    auto r = read({{"post /hooks/claude?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r", false},
                   {"\n\r\n", false},
                   {"", false}});  // never reached: the head is found first
    EXPECT_EQ(std::get<1>(r).second, "缺少或非法的 Content-Length");

    auto ok = read({{"post /hooks/claude?x=1 HTTP/1.0\r\nX-A: 1\r\nx-a: \t two \t\r\nX-B: \xC2\xA0"
                     "b\xC2\xA0\r\n"
                     "Content-Length: 5\r\n\r\nhel",
                     false},
                    {"lo-extra", false}});
    auto& req = std::get<LocalHookServer::Request>(ok);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/hooks/claude?x=1");
    EXPECT_EQ(req.path, "/hooks/claude");
    EXPECT_EQ(req.header("X-A"), "two");
    EXPECT_EQ(req.header("x-b"),
              "\xC2\xA0"
              "b\xC2\xA0");  // only spaces and tabs are trimmed
    EXPECT_EQ(req.body, "hello");
    auto limit = readText("POST ?q HTTP/1.1\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'b'));
    EXPECT_EQ(std::get<LocalHookServer::Request>(limit).path, "");
    EXPECT_EQ(std::get<LocalHookServer::Request>(limit).body.size(), 64u);
    auto text = readText("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\xFFz");
    EXPECT_EQ(std::get<LocalHookServer::Request>(text).bodyText(), "a\xEF\xBF\xBDz");
}

TEST(LocalHookServerHTTP, ResponsesSerialiseExactly) {
    using R = LocalHookServer::Response;
    EXPECT_EQ(R::noContent().serialized(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_EQ((R{204, "text/plain", "ignored"}).serialized(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(R::forbidden().serialized(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(R::json("{}").serialized(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(
        R::text(400, "坏").serialized(),
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\n坏");
    EXPECT_EQ(HTTPReasonPhrase(418), "Error");
    EXPECT_EQ(HTTPReasonPhrase(302), "OK");
    EXPECT_EQ(HTTPReasonPhrase(431), "Request Header Fields Too Large");
}
