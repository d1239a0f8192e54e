// The client's own frame header and masking, beside a byte-at-a-time reference (the peer tests in
// EventLoopWebSocketTransportTests send these frames to a real `ws`).
#include "WendroConnectorKit/Network/WebSocketClientFrame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace wendro {
namespace {

TEST(WebSocketClientFrame, HeaderTakesTheShortestLengthForm) {
    const WebSocketClientFrame::MaskKey key{0xa1, 0xb2, 0xc3, 0xd4};
    struct Case {
        std::uint64_t length;
        std::vector<std::uint8_t> header;
    };
    const Case cases[] = {
        {0, {0x82, 0x80, 0xa1, 0xb2, 0xc3, 0xd4}},
        {125, {0x82, 0xfd, 0xa1, 0xb2, 0xc3, 0xd4}},
        {126, {0x82, 0xfe, 0x00, 0x7e, 0xa1, 0xb2, 0xc3, 0xd4}},
        {65'535, {0x82, 0xfe, 0xff, 0xff, 0xa1, 0xb2, 0xc3, 0xd4}},
        {65'536, {0x82, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0xa1, 0xb2, 0xc3, 0xd4}},
        {0x1'0000'0000, {0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 0xa1, 0xb2, 0xc3, 0xd4}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, WebSocketClientFrame::maxHeaderBytes> out{};
        const std::size_t n = WebSocketClientFrame::writeHeader(out, WebSocketClientFrame::binaryOpcode, c.length, key);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.header) << c.length;
    }
}

// Every length, starting phase of the key and alignment of the buffer around the word loop's edges.
TEST(WebSocketClientFrame, MaskingMatchesTheBytewiseRule) {
    const WebSocketClientFrame::MaskKey key{0x11, 0x5a, 0xe7, 0x03};
    std::vector<std::uint8_t> storage(128 + 8);
    for (std::size_t align = 0; align < 8; ++align)
        for (std::size_t offset = 0; offset < 5; ++offset)
            for (std::size_t length = 0; length <= 80; ++length) {
                std::span<std::uint8_t> bytes(storage.data() + align, length);
                for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 7);
                std::vector<std::uint8_t> expected(length), copied(length);
                for (std::size_t i = 0; i < length; ++i) expected[i] = bytes[i] ^ key[(offset + i) % 4];
                WebSocketClientFrame::maskCopy(bytes, copied.data(), key, offset);
                EXPECT_EQ(copied, expected) << align << " " << offset << " " << length;
                WebSocketClientFrame::mask(bytes, key, offset);
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()))
                    << align << " " << offset << " " << length;
            }
    EXPECT_NE(WebSocketClientFrame::newMaskKey(), WebSocketClientFrame::newMaskKey());
}

}  // namespace
}  // namespace wendro
