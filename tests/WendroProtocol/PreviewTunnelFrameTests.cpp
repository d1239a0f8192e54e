#include "WendroProtocol/PreviewTunnelFrame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

// The bytes each kind goes out as, as the relay and the phone's browser side read them: the header's
// keys in this order, texts escaped as the protocol writer does (ill-formed UTF-8 replaced), any
// payload after the header as it is.
TEST(PreviewTunnelFrame, WritesEachKindByteForByte) {
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Frame frame;
        std::string header;
        std::string payload = {};
        bool replaced = false;  // a text the writer had to replace reads back replaced
    };
    const std::vector<Case> cases = {
        {Frame::end(0), R"({"t":"end","id":0})"},
        {Frame::end(int64Min), R"({"t":"end","id":-9223372036854775808})"},
        {Frame::abort(int64Max), R"({"t":"abort","id":9223372036854775807})"},
        {Frame::request(1, "", "", {}), R"({"t":"req","id":1,"method":"","path":"","headers":[]})"},
        {Frame::request(2, "GET", "/a?b=\"c\"\\d/e",
                        {{"Accept", "*/*"}, {"", ""}, {"X-名", "值 🚀"}, {"X-Ctl", "\x01\t\n\x1f\x7f"}}),
         R"({"t":"req","id":2,"method":"GET","path":"/a?b=\"c\"\\d/e","headers":[["Accept","*/*"],["",""],)"
         R"(["X-名","值 🚀"],["X-Ctl","\u0001\t\n\u001f)"
         "\x7f"
         R"("]]})"},
        {Frame::data(3, ""), R"({"t":"data","id":3})"},
        {Frame::data(-3, std::string("\0\xff{\"t\"}", 7)), R"({"t":"data","id":-3})", std::string("\0\xff{\"t\"}", 7)},
        {Frame::response(4, 0, {}), R"({"t":"res","id":4,"status":0,"headers":[]})"},
        {Frame::response(5, std::numeric_limits<int>::max(),
                         {{"content-type", "text/html; charset=utf-8"}, {"x-bad", "\xff\xe4\xb8 cut"}}),
         R"({"t":"res","id":5,"status":2147483647,"headers":[["content-type","text/html; charset=utf-8"],)"
         R"(["x-bad","�� cut"]]})",
         "", true},
        {Frame::error(6, ""), R"({"t":"error","id":6,"message":""})"},
        {Frame::error(7, "本机 \"3000\" 端口\r\n没有响应 </script> \u2028"),
         R"({"t":"error","id":7,"message":"本机 \"3000\" 端口\r\n没有响应 </script> )"
         "\u2028"
         R"("})"},
        {Frame::webSocketOpen(8, "/ws", {}, {}), R"({"t":"wsopen","id":8,"path":"/ws","headers":[],"protocols":[]})"},
        {Frame::webSocketOpen(8, "", {{"Origin", "http://x"}}, {"", "chat", "v2.json", "ü"}),
         R"({"t":"wsopen","id":8,"path":"","headers":[["Origin","http://x"]],"protocols":["","chat","v2.json","ü"]})"},
        {Frame::webSocketAccept(9, std::nullopt), R"({"t":"wsaccept","id":9})"},
        {Frame::webSocketAccept(9, ""), R"({"t":"wsaccept","id":9,"protocol":""})"},
        {Frame::webSocketAccept(9, "chat"), R"({"t":"wsaccept","id":9,"protocol":"chat"})"},
        {Frame::webSocketMessage(10, true, ""), R"({"t":"wsmsg","id":10,"text":true})"},
        {Frame::webSocketMessage(10, false, std::string("\0\x01", 2)), R"({"t":"wsmsg","id":10,"text":false})",
         std::string("\0\x01", 2)},
        {Frame::webSocketClose(11, std::nullopt, std::nullopt), R"({"t":"wsclose","id":11})"},
        {Frame::webSocketClose(11, std::numeric_limits<int>::min(), ""),
         R"({"t":"wsclose","id":11,"code":-2147483648,"reason":""})"},
        {Frame::webSocketClose(11, 1000, std::nullopt), R"({"t":"wsclose","id":11,"code":1000})"},
        {Frame::webSocketClose(11, std::nullopt, "再见 ✓"), R"({"t":"wsclose","id":11,"reason":"再见 ✓"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string bytes = withHeader(c.header, c.payload);
        EXPECT_EQ(encodeTunnelFrame(c.frame), bytes);
        if (c.frame.kind == Frame::Kind::data) {
            EXPECT_EQ(encodeTunnelDataFrame(c.frame.id, c.payload), bytes);
            EXPECT_EQ(encodeTunnelDataFrameHead(c.frame.id, c.payload.size()) + c.payload, bytes);
        }
        if (!c.replaced) {
            EXPECT_EQ(decodeTunnelFrame(bytes), c.frame);
        }
    }

    // A header of exactly 64 KiB goes out, escapes counted; one byte more is refused.
    const std::string quotes(32'751, '"');
    std::string escaped;
    for (std::size_t i = 0; i < quotes.size(); ++i) escaped += "\\\"";
    const std::string limit = encodeTunnelFrame(Frame::error(1, quotes + "x"));
    EXPECT_EQ(limit, std::string("\0\1\0\0", 4) + R"({"t":"error","id":1,"message":")" + escaped + "x\"}");
    EXPECT_EQ(encodeTunnelFrame(Frame::error(1, std::string(65'503, 'm'))).size(), 4u + 65'536u);
    for (const std::string& message : {quotes + "\"", std::string(65'504, 'm')}) {
        try {
            encodeTunnelFrame(Frame::error(1, message));
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e, Error::headerTooLarge(65'537));
        }
    }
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

}  // namespace
}  // namespace wendro
