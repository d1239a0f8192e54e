#include "WendroProtocol/Sealing/Base64URL.hpp"

#include "WendroProtocol/TestBytes.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

namespace wendro {
namespace {

TEST(Base64URL, EncodesUrlSafeWithoutPadding) {
    EXPECT_EQ(Base64URL::encode(test::hex("fbff")), "-_8");
    EXPECT_EQ(Base64URL::encode(test::bytesOf("f")), "Zg");
    EXPECT_EQ(Base64URL::encode(test::bytesOf("fo")), "Zm8");
    EXPECT_EQ(Base64URL::encode(test::bytesOf("foo")), "Zm9v");
    EXPECT_EQ(Base64URL::encode({}), "");
    EXPECT_EQ(Base64URL::encode(Bytes(32, 0xff)).size(), 43u);
    EXPECT_EQ(Base64URL::encode(Bytes(16, 0xfe)).size(), 22u);
    EXPECT_EQ(Base64URL::encode(Bytes(16, 0xfe)).find('='), std::string::npos);
}

TEST(Base64URL, DecodeTable) {
    struct Case {
        const char* text;
        std::optional<std::string> hex;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg", "66"},
        {"Zg==", "66"},  // padding kept
        {"Zg=", "66"},   // part of the padding
        {"Zm8", "666f"},
        {"Zm8=", "666f"},
        {"-_8", "fbff"},
        {"+/8", "fbff"},  // standard alphabet
        {"+/8=", "fbff"},
        {"Z", std::nullopt},  // length % 4 == 1
        {"Zm9vY", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Z=g=", std::nullopt},  // misplaced "="
        {"Zg==Zg==", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm.v", std::nullopt},
        {"Zh", "66"},  // non-canonical trailing bits are read, not refused
    };
    for (const auto& c : cases) {
        auto decoded = Base64URL::decode(c.text);
        if (!c.hex) {
            EXPECT_FALSE(decoded) << c.text;
        } else {
            ASSERT_TRUE(decoded) << c.text;
            EXPECT_EQ(test::toHex(*decoded), *c.hex) << c.text;
        }
    }
}

TEST(Base64URL, RoundTripsEveryLength) {
    for (std::size_t n = 0; n < 70; ++n) {
        Bytes b = Crypto::randomBytes(n);
        EXPECT_EQ(Base64URL::decode(Base64URL::encode(b)), b);
        EXPECT_EQ(Base64::decode(Base64::encode(b)), b);
    }
}

// The encoder takes wide steps on long input; a bit-at-a-time reading is the oracle, over
// lengths around every step boundary and every byte value in every position.
std::string slowEncode(const Bytes& bytes, std::string_view alphabet, bool pad) {
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t b : bytes) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) out += alphabet[(bits >> (held -= 6)) & 63];
    }
    if (held > 0) out += alphabet[(bits << (6 - held)) & 63];
    while (pad && out.size() % 4 != 0) out += '=';
    return out;
}

TEST(Base64URL, LongInputMatchesABitAtATimeEncoding) {
    const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes every(256 * 3);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    for (std::size_t n : {27u, 28u, 29u, 30u, 31u, 32u, 51u, 52u, 53u, 56u, 75u, 76u, 77u, 100u, 123u, 124u, 125u, 768u}) {
        Bytes b(every.begin(), every.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(Base64URL::encode(b), slowEncode(b, url, false)) << n;
        EXPECT_EQ(Base64::encode(b), slowEncode(b, standard, true)) << n;
    }
    Bytes big = Crypto::randomBytes(100'003);
    std::string text(Base64URL::encodedLength(big.size()), '\0');
    EXPECT_EQ(Base64URL::encode(big, text.data()), text.data() + text.size());
    EXPECT_EQ(text, slowEncode(big, url, false));
}

// Each way the processor has (the widest is the one in use) writes the same text as a
// bit-at-a-time reading, over every length up to a few of the widest steps and at length.
TEST(Base64URL, EveryEncoderWritesTheSameText) {
    const std::string_view url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const Bytes big = Crypto::randomBytes(100'003);
    for (const auto way : {Base64Encoder::plain, Base64Encoder::avx2, Base64Encoder::avx512vbmi}) {
        if (!Base64URL::has(way)) {
            std::cout << "this processor has no encoder " << static_cast<int>(way) << "\n";
            continue;
        }
        SCOPED_TRACE(static_cast<int>(way));
        auto encode = [&](const Bytes& bytes) {
            std::string text(Base64URL::encodedLength(bytes.size()) + 64, '#');
            const char* end = Base64URL::encode(bytes, text.data(), way);
            EXPECT_EQ(end, text.data() + Base64URL::encodedLength(bytes.size()));
            EXPECT_EQ(text.substr(text.size() - 64), std::string(64, '#'));  // nothing written past the end
            text.resize(Base64URL::encodedLength(bytes.size()));
            return text;
        };
        for (std::size_t n = 0; n <= 250; ++n) {
            const Bytes bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(encode(bytes), slowEncode(bytes, url, false)) << n;
        }
        EXPECT_EQ(encode(big), slowEncode(big, url, false));
        EXPECT_EQ(encode(Bytes(300, 0xff)), slowEncode(Bytes(300, 0xff), url, false));
    }
}

TEST(Base64, StandardIsStrict) {
    EXPECT_EQ(Base64::encode(test::hex("fbff")), "+/8=");
    EXPECT_FALSE(Base64::decode("-_8="));
    EXPECT_FALSE(Base64::decode("Zg"));
    EXPECT_EQ(Base64::decode("Zg=="), test::bytesOf("f"));
}

}  // namespace
}  // namespace wendro
