#include "WendroAgentCore/Previews/PreviewTunnelFrame.hpp"
#include "WendroAgentCore/Previews/PreviewHeaders.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using Frame = PreviewTunnelFrame;
using Error = PreviewTunnelFrameError;

std::string withHeader(const std::string& header, const std::string& payload = {}) {
    std::string out(4, '\0');
    const auto n = header.size();
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + header + payload;
}

Error decodeError(const std::string& bytes) {
    try {
        decodeTunnelFrame(bytes);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "decoded";
    return Error::truncated();
}

TEST(PreviewTunnelFrame, EveryKindRoundTrips) {
    const std::vector<Frame> frames = {
        Frame::request(1, "GET", "/a?b=c", {{"Accept", "*/*"}, {"accept", "x"}}),
        Frame::request(2, "POST", "/", {}),
        Frame::data(3, std::string("\0\1\2", 3)),
        Frame::data(3, std::string(Frame::maxChunkBytes, 'x')),
        Frame::end(4),
        Frame::abort(5),
        Frame::response(6, 404, {{"content-type", "text/html; charset=utf-8"}}),
        Frame::error(7, "本机 3000 端口没有响应"),
        Frame::webSocketOpen(8, "/ws", {{"Origin", "x"}}, {"echo", "chat"}),
        Frame::webSocketOpen(8, "/ws", {}, {}),
        Frame::webSocketAccept(9, "echo"),
        Frame::webSocketAccept(9, std::nullopt),
        Frame::webSocketMessage(10, true, "hi"),
        Frame::webSocketMessage(10, false, std::string("\xff\x00", 2)),
        Frame::webSocketClose(11, 1011, "静态目录不支持 WebSocket"),
        Frame::webSocketClose(11, std::nullopt, std::nullopt),
        Frame::end(-9'007'199'254'740'993),
    };
    for (const auto& f : frames) EXPECT_EQ(decodeTunnelFrame(encodeTunnelFrame(f)), f) << f.kindName();
}

TEST(PreviewTunnelFrame, WireLayoutAndLimits) {
    const std::string end7 = encodeTunnelFrame(Frame::end(7));
    EXPECT_EQ(end7.size(), 22u);
    EXPECT_EQ(end7.substr(0, 4), std::string("\0\0\0\x12", 4));
    // Payload bytes that come with a kind other than data and wsmsg are dropped.
    EXPECT_EQ(decodeTunnelFrame(end7 + "junk"), Frame::end(7));

    EXPECT_NO_THROW(encodeTunnelFrame(Frame::data(1, std::string(262'144, 'a'))));
    for (auto encode :
         {+[] { encodeTunnelFrame(Frame::data(1, std::string(262'145, 'a'))); },
          +[] { encodeTunnelDataFrame(1, std::string(262'145, 'a')); }, +[] { encodeTunnelDataFrameHead(1, 262'145); }}) {
        try {
            encode();
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e, Error::payloadTooLarge(262'145));
        }
    }
    // Encoding a data frame from a view gives the very bytes of the frame's own encoding.
    const std::string bytes("\x00\x01payload\xff", 10);
    EXPECT_EQ(encodeTunnelDataFrame(-3, bytes), encodeTunnelFrame(Frame::data(-3, bytes)));
    EXPECT_EQ(decodeTunnelFrame(encodeTunnelDataFrame(9, "")), Frame::data(9, ""));
    // The head alone, for a payload written after it from where it lies.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(262'144)}) {
        const std::string payload(size, 'p');
        EXPECT_EQ(encodeTunnelDataFrameHead(-3, size) + payload, encodeTunnelDataFrame(-3, payload)) << size;
        EXPECT_EQ(encodeTunnelDataFrameHead(1234567890123, size) + payload, encodeTunnelDataFrame(1234567890123, payload));
    }
    try {  // A header longer than 64 KiB is refused on the way out as well.
        encodeTunnelFrame(Frame::error(1, std::string(70'000, 'm')));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.errorCase(), Error::Case::headerTooLarge);
    }

    const std::string header = R"({"t":"data","id":1})";
    EXPECT_EQ(decodeTunnelFrame(withHeader(header, std::string(Frame::maxPayloadBytes, 'p'))).payload.size(),
              Frame::maxPayloadBytes);
    EXPECT_EQ(decodeError(withHeader(header, std::string(Frame::maxPayloadBytes + 1, 'p'))),
              Error::payloadTooLarge(16'777'217));

    // A header of exactly 64 KiB decodes; one byte more is refused.
    std::string padded = R"({"t":"end","id":1,"pad":")";
    padded += std::string(65'536 - padded.size() - 2, 'x') + "\"}";
    ASSERT_EQ(padded.size(), 65'536u);
    EXPECT_EQ(decodeTunnelFrame(withHeader(padded)), Frame::end(1));
    EXPECT_EQ(decodeError(std::string("\0\1\0\1", 4) + std::string(65'537, ' ')), Error::headerTooLarge(65'537));

    for (std::size_t n = 0; n < 4; ++n) EXPECT_EQ(decodeError(std::string(n, '\0')), Error::truncated());
    EXPECT_EQ(decodeError(std::string("\0\0\0\x20{}", 6)), Error::truncated());

    auto chunks = Frame::dataFrames(5, std::string(600'000, 'z'));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].payload.size(), 262'144u);
    EXPECT_EQ(chunks[2].payload.size(), 75'712u);
    EXPECT_TRUE(Frame::dataFrames(5, "").empty());
}

TEST(PreviewTunnelFrame, MalformedHeadersNameWhatIsWrong) {
    const std::string unparsable = "头部无法解析（不是合法 JSON 或字段类型不对）";
    struct Case {
        std::string header;
        Error error;
    };
    const std::vector<Case> cases = {
        {"", Error::malformedHeader(unparsable)},
        {"[1]", Error::malformedHeader(unparsable)},
        {R"({"id":1})", Error::malformedHeader(unparsable)},
        {R"({"t":"end"})", Error::malformedHeader(unparsable)},
        {R"({"t":"req","id":1,"path":"/"})", Error::malformedHeader("req 缺少 method")},
        {R"({"t":"req","id":1,"method":"GET"})", Error::malformedHeader("req 缺少 path")},
        {R"({"t":"req","id":1,"method":"GET","path":"/","status":"200"})", Error::malformedHeader(unparsable)},
        {R"({"t":"res","id":1})", Error::malformedHeader("res 缺少 status")},
        {R"({"t":"wsopen","id":1})", Error::malformedHeader("wsopen 缺少 path")},
        {R"({"t":"res","id":1,"status":200,"headers":[["a","b"],["c"]]})",
         Error::malformedHeader("headers 项必须是 [name, value]")},
        {R"({"t":"res","id":1,"status":200,"headers":[["a",1]]})", Error::malformedHeader(unparsable)},
        {R"({"t":"REQ","id":1})", Error::unknownType("REQ")},
        {R"({"t":"ws","id":1})", Error::unknownType("ws")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeError(withHeader(c.header)), c.error) << c.header;

    EXPECT_EQ(decodeTunnelFrame(withHeader(R"({"t":"wsmsg","id":2})", "b")), Frame::webSocketMessage(2, false, "b"));
    EXPECT_EQ(decodeTunnelFrame(withHeader(R"({"t":"error","id":2,"message":null})")), Frame::error(2, ""));
    EXPECT_EQ(decodeTunnelFrame(withHeader(R"({"t":"end","id":2,"unknown":{"x":[]}})")), Frame::end(2));
    EXPECT_EQ(Error::malformedHeader("req 缺少 method").description(), "malformedHeader(req 缺少 method)");
}

TEST(PreviewHeaders, RequestsKeepOnlyWhatTheLocalServerShouldSee) {
    EXPECT_TRUE(PreviewHeaderRules::expectsNoBody("get", {}));
    EXPECT_TRUE(PreviewHeaderRules::expectsNoBody("TRACE", {}));
    EXPECT_TRUE(PreviewHeaderRules::expectsNoBody("PUT", {{"Content-Length", " 0\t"}}));
    EXPECT_FALSE(PreviewHeaderRules::expectsNoBody("PUT", {{"Content-Length", "00"}}));
    EXPECT_FALSE(PreviewHeaderRules::expectsNoBody("POST", {}));

    auto request = PreviewHeaderRules::makeLocalRequest("post", "/app?x=1",
                                                        {{":authority", "relay"},
                                                         {"Connection", "keep-alive, X-Trace"},
                                                         {"Keep-Alive", "5"},
                                                         {"X-Trace", "t"},
                                                         {"Proxy-Authorization", "p"},
                                                         {"Host", "relay.example"},
                                                         {"Cookie", "a=1"},
                                                         {"cookie", "b=2"},
                                                         {"Origin", "https://relay.example"},
                                                         {"X-Multi", "1"},
                                                         {"x-multi", "2"},
                                                         {"Accept-Encoding", "gzip"},
                                                         {"Content-Length", "4"},
                                                         {"Expect", "100-continue"}},
                                                        "body", 3000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "post");
    EXPECT_EQ(request->url.text, "http://localhost:3000/app?x=1");
    EXPECT_EQ(request->body, "body");
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(request->fields, (Fields{{"X-Multi", "1,2"},
                                       {"Origin", "http://localhost:3000"},
                                       {"Cookie", "a=1; b=2"},
                                       {"Accept-Encoding", "identity"},
                                       {"Host", "localhost:3000"}}));

    auto get = PreviewHeaderRules::makeLocalRequest("GET", "/", {}, "ignored", 3000);
    ASSERT_TRUE(get);
    EXPECT_FALSE(get->body);
    EXPECT_FALSE(get->field("Cookie"));
    EXPECT_FALSE(get->field("Origin"));

    for (const char* path : {"", "*", "index.html", "?x"})
        EXPECT_FALSE(PreviewHeaderRules::makeLocalRequest("GET", path, {}, {}, 3000)) << path;
    EXPECT_FALSE(localhostURL("http", 3000, "@evil.example/"));
    EXPECT_EQ(localhostURL("http", 3000, "/app?x=1")->text, "http://localhost:3000/app?x=1");
}

// Found by fuzzing: the tunnel's method, header names and values and WebSocket protocols went into
// the local request as they came, so a line break in one wrote further fields or a second request.
TEST(PreviewHeaders, NothingFromTheTunnelBreaksTheLocalRequestHead) {
    const PreviewHeaders headers = {{"X-Ok", "a\tb"},
                                    {"X-Value", "1\r\nHost: evil.example"},
                                    {"X-Lf", "1\nX-Smuggled: 1"},
                                    {"X-Nul", std::string("1\0x", 3)},
                                    {"X-Name\r\nX-Smuggled", "1"},
                                    {"content-?ype", "text/plain"},
                                    {"", "empty name"},
                                    {"Cookie", "a=1\r\nX-Smuggled: 1"},
                                    {"Cookie", "b=2"}};
    using Fields = std::vector<std::pair<std::string, std::string>>;
    auto request = PreviewHeaderRules::makeLocalRequest("POST", "/", headers, "", 3000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->fields,
              (Fields{{"X-Ok", "a\tb"}, {"Cookie", "b=2"}, {"Accept-Encoding", "identity"}, {"Host", "localhost:3000"}}));
    EXPECT_EQ(PreviewHeaderRules::webSocketFields(headers, 3000),
              (Fields{{"X-Ok", "a\tb"}, {"Cookie", "b=2"}, {"Host", "localhost:3000"}}));

    for (const char* method : {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\nGET", "GET\n", "PO ST", "", "GE(T"})
        EXPECT_FALSE(PreviewHeaderRules::makeLocalRequest(method, "/", {}, "", 3000)) << method;
    EXPECT_TRUE(PreviewHeaderRules::makeLocalRequest("M-SEARCH", "/", {}, "", 3000));

    EXPECT_EQ(PreviewHeaderRules::webSocketProtocols({"chat", "x\r\nX-Smuggled: 1", "", "v2.json", "a b"}), "chat, v2.json");
    EXPECT_EQ(PreviewHeaderRules::webSocketProtocols({}), "");
}

TEST(PreviewHeaders, ResponsesLoseHopByHopFieldsAndPointBackIntoThePreview) {
    auto headers = PreviewHeaderRules::responseHeaders(
        {{"X-B", "2"},
         {"Content-Length", "9"},
         {"content-encoding", "gzip"},
         {"Transfer-Encoding", "chunked"},
         {"Keep-Alive", "5"},
         {"Connection", "close, X-Debug"},
         {"X-Debug", "1"},
         {"x-a", "1"},
         {"X-A", "2"},
         {"Set-Cookie", "a=1; Path=/, b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
         {"Location", "http://127.0.0.1:3000?x=1"}},
        3000);
    EXPECT_EQ(headers, (PreviewHeaders{{"location", "/?x=1"},
                                       {"set-cookie", "a=1; Path=/"},
                                       {"set-cookie", "b=2; Expires=Wed, 21 Oct 2026 07:28:00 GMT"},
                                       {"x-a", "1"},
                                       {"x-a", "2"},
                                       {"x-b", "2"}}));

    const std::vector<std::pair<std::string, std::string>> locations = {
        {"http://localhost:3000", "/"},
        {"HTTP://LOCALHOST:3000/a?b", "/a?b"},
        {"http://[::1]:3000#top", "/#top"},
        {"http://localhost:30001/x", "http://localhost:30001/x"},
        {"https://localhost:3000/x", "https://localhost:3000/x"},
        {"/relative", "/relative"},
        {"http://example.com/", "http://example.com/"},
    };
    for (const auto& [in, out] : locations) EXPECT_EQ(PreviewHeaderRules::rewriteLocation(in, 3000), out) << in;
    EXPECT_EQ(PreviewHeaderRules::splitSetCookie("a=1, b=2"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(PreviewHeaderRules::splitSetCookie("id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"),
              (std::vector<std::string>{"id=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT"}));
}

TEST(PreviewOrigin, ShareKeysNameWhatIsServed) {
    EXPECT_EQ(PreviewOrigin::command("npm run dev", "/tmp", 5173).shareKey(), PreviewOrigin::port(5173).shareKey());
    EXPECT_EQ(PreviewOrigin::port(5173).shareKey(), "port:5173");
    EXPECT_EQ(PreviewOrigin::directory("/tmp/site/./").shareKey(), "dir:/tmp/site");
    EXPECT_EQ(PreviewOrigin::directory("/tmp//a/../site").shareKey(), "dir:/tmp/site");
    EXPECT_EQ(PreviewOrigin::inProcess({"workspace", {}}).shareKey(), "inproc:workspace");
    EXPECT_EQ(PreviewOrigin::inProcess({"workspace", {}}),
              PreviewOrigin::inProcess({"workspace", [](auto) { return nullptr; }}));
    EXPECT_NE(PreviewOrigin::command("x", "/tmp", 1, std::nullopt), PreviewOrigin::command("x", "/tmp", 1, std::string()));
}

}  // namespace
}  // namespace wendro
