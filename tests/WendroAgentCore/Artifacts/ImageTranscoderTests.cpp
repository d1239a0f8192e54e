#include "WendroAgentCore/Artifacts/ImageTranscoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wendro {
namespace {

using Data = std::vector<std::uint8_t>;
using T = ImageTranscoder;

void put(Data& d, std::size_t at, std::string_view text) {
    if (d.size() < at + text.size()) d.resize(at + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) d[at + i] = static_cast<std::uint8_t>(text[i]);
}
void be16(Data& d, std::size_t at, std::uint32_t v) {
    d[at] = v >> 8;
    d[at + 1] = v & 0xFF;
}
void le16(Data& d, std::size_t at, std::uint32_t v) {
    d[at] = v & 0xFF;
    d[at + 1] = v >> 8;
}
void be32(Data& d, std::size_t at, std::uint32_t v) {
    be16(d, at, v >> 16);
    be16(d, at + 2, v & 0xFFFF);
}
void le32(Data& d, std::size_t at, std::uint32_t v) {
    le16(d, at, v & 0xFFFF);
    le16(d, at + 2, v >> 16);
}

Data png(std::uint32_t w, std::uint32_t h, std::size_t size = 64) {
    Data d(std::max<std::size_t>(size, 24));
    put(d, 0, "\x89PNG\r\n\x1a\n");
    put(d, 12, "IHDR");
    be32(d, 16, w);
    be32(d, 20, h);
    return d;
}
Data gif(std::uint32_t w, std::uint32_t h, std::size_t size = 16) {
    Data d(std::max<std::size_t>(size, 10));
    put(d, 0, "GIF89a");
    le16(d, 6, w);
    le16(d, 8, h);
    return d;
}
Data bmp(std::int32_t w, std::int32_t h) {
    Data d(64);
    put(d, 0, "BM");
    le32(d, 14, 40);
    le32(d, 18, static_cast<std::uint32_t>(w));
    le32(d, 22, static_cast<std::uint32_t>(h));
    return d;
}
// A JPEG with an optional EXIF block (orientation, byte order) before its frame header.
Data jpeg(std::uint32_t w, std::uint32_t h, std::optional<int> orientation = {}, bool bigEndian = false,
          std::size_t padding = 0) {
    Data d = {0xFF, 0xD8};
    if (orientation) {
        Data tiff(8 + 2 + 12);
        put(tiff, 0, bigEndian ? "MM" : "II");
        auto u16 = [&](std::size_t at, std::uint32_t v) { bigEndian ? be16(tiff, at, v) : le16(tiff, at, v); };
        auto u32 = [&](std::size_t at, std::uint32_t v) { bigEndian ? be32(tiff, at, v) : le32(tiff, at, v); };
        u16(2, 42);
        u32(4, 8);
        u16(8, 1);
        u16(10, 0x0112);
        u16(18, static_cast<std::uint32_t>(*orientation));
        Data segment = {0xFF, 0xE1, 0, 0};
        put(segment, 4, std::string_view("Exif\0\0", 6));
        segment.insert(segment.end(), tiff.begin(), tiff.end());
        be16(segment, 2, static_cast<std::uint32_t>(segment.size() - 2));
        d.insert(d.end(), segment.begin(), segment.end());
    }
    while (padding > 0) {  // APP0 segments before the frame
        const std::size_t chunk = std::min<std::size_t>(padding, 60000);
        Data segment = {0xFF, 0xE0, 0, 0};
        segment.resize(chunk + 4);
        be16(segment, 2, static_cast<std::uint32_t>(chunk + 2));
        d.insert(d.end(), segment.begin(), segment.end());
        padding -= chunk;
    }
    Data frame = {0xFF, 0xC0, 0, 11, 8, 0, 0, 0, 0, 1, 0, 0, 0};
    be16(frame, 5, h);
    be16(frame, 7, w);
    d.insert(d.end(), frame.begin(), frame.end());
    d.insert(d.end(), {0xFF, 0xDA, 0, 2});
    return d;
}

T::FailureCase failure(const Data& d) {
    try {
        T::transcode(d);
    } catch (const T::Failure& f) {
        return f.reason;
    }
    ADD_FAILURE() << "passed";
    return T::Unreadable{};
}

TEST(ImageTranscoder, SizesAndLimitsDecideWhatPassesUnchanged) {
    auto out = T::transcode(png(2048, 1536, 1u << 20));
    EXPECT_EQ(out.contentType, "image/png");
    EXPECT_EQ(out.width, 2048u);
    EXPECT_EQ(out.height, 1536u);
    EXPECT_EQ(out.data.size(), 1u << 20);

    EXPECT_EQ(failure(png(2048, 1536, (1u << 20) + 1)), T::FailureCase(T::NeedsReencoding{2048, 1536}));
    EXPECT_EQ(failure(png(2049, 10)), T::FailureCase(T::NeedsReencoding{2049, 10}));
    EXPECT_EQ(failure(png(10'000, 10'000)), T::FailureCase(T::NeedsReencoding{10'000, 10'000}));
    EXPECT_EQ(failure(png(10'001, 10'000)), T::FailureCase(T::TooManyPixels{10'001, 10'000}));
    // Hostile sizes never overflow: the largest stored sizes are simply too many pixels.
    EXPECT_EQ(failure(png(0xFFFFFFFF, 0xFFFFFFFF)), T::FailureCase(T::TooManyPixels{0xFFFFFFFF, 0xFFFFFFFF}));

    // GIFs pass at any side length up to 10 MiB.
    EXPECT_EQ(T::transcode(gif(4000, 3000, 9u << 20)).contentType, "image/gif");
    EXPECT_EQ(failure(gif(4000, 3000, (10u << 20) + 1)), T::FailureCase(T::TooLarge{(10u << 20) + 1}));
    EXPECT_EQ(failure(gif(10'001, 10'000)), T::FailureCase(T::TooManyPixels{10'001, 10'000}));
}

TEST(ImageTranscoder, JPEGOrientationAndMarkerWalk) {
    auto plain = T::transcode(jpeg(1000, 800));
    EXPECT_EQ(plain.contentType, "image/jpeg");
    EXPECT_EQ(std::pair(plain.width, plain.height), std::pair(1000u, 800u));
    auto turned = T::transcode(jpeg(1000, 800, 6));
    EXPECT_EQ(std::pair(turned.width, turned.height), std::pair(800u, 1000u));
    auto bigEndian = T::transcode(jpeg(1000, 800, 8, true));
    EXPECT_EQ(std::pair(bigEndian.width, bigEndian.height), std::pair(800u, 1000u));
    auto upsideDown = T::transcode(jpeg(1000, 800, 3));
    EXPECT_EQ(std::pair(upsideDown.width, upsideDown.height), std::pair(1000u, 800u));
    auto invalid = T::transcode(jpeg(1000, 800, 9));
    EXPECT_EQ(std::pair(invalid.width, invalid.height), std::pair(1000u, 800u));
    // Stored sizes are reported, not the turned ones.
    EXPECT_EQ(failure(jpeg(3000, 100, 6)), T::FailureCase(T::NeedsReencoding{3000, 100}));

    Data scanFirst = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0, 0};
    EXPECT_EQ(failure(scanFirst), T::FailureCase(T::Unreadable{}));
    // A frame header beyond the 4 MiB window is not found.
    auto far = jpeg(100, 100, {}, false, (4u << 20) + 100);
    EXPECT_FALSE(T::sniff(Data(far.begin(), far.begin() + (4u << 20))));
    EXPECT_TRUE(T::sniff(far));
    EXPECT_EQ(failure(far), T::FailureCase(T::Unreadable{}));
}

TEST(ImageTranscoder, OtherFormatsAndHostileHeaders) {
    auto topDown = T::transcode(bmp(640, -480));
    EXPECT_EQ(topDown.contentType, "image/bmp");
    EXPECT_EQ(topDown.height, 480u);
    EXPECT_EQ(failure(bmp(-640, 480)), T::FailureCase(T::Unreadable{}));
    EXPECT_EQ(failure(bmp(640, INT32_MIN)), T::FailureCase(T::TooManyPixels{640, 2147483648u}));

    Data webp(30);
    put(webp, 0, "RIFF");
    put(webp, 8, "WEBP");
    put(webp, 12, "VP8X");
    webp[24] = 99;  // 100 wide
    webp[27] = 49;  // 50 high
    auto out = T::transcode(webp);
    EXPECT_EQ(out.contentType, "image/webp");
    EXPECT_EQ(std::pair(out.width, out.height), std::pair(100u, 50u));
    put(webp, 12, "VP8L");
    webp[20] = 0x2F;
    le32(webp, 21, (9u << 14) | 19u);
    out = T::transcode(webp);
    EXPECT_EQ(std::pair(out.width, out.height), std::pair(20u, 10u));

    for (const Data& d :
         {Data{}, Data(100, 0x42), png(0, 10), Data{0x89, 'P', 'N', 'G'}, gif(0, 10), Data(webp.begin(), webp.begin() + 29)}) {
        EXPECT_EQ(failure(d), T::FailureCase(T::Unreadable{}));
    }
    Data heic(32);
    put(heic, 4, "ftypheic");
    Data svg;
    put(svg, 0, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    Data tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (const Data& d : {heic, svg, tiff}) EXPECT_EQ(failure(d), T::FailureCase(T::Unreadable{}));
}

}  // namespace
}  // namespace wendro
