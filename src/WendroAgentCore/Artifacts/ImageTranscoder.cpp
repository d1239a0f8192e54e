#include "WendroAgentCore/Artifacts/ImageTranscoder.hpp"

#include <algorithm>
#include <cstring>

namespace wendro {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Every read is checked against the window: a hostile header can only give "nothing".
struct Reader {
    Bytes data;
    bool has(std::size_t offset, std::size_t count) const { return offset <= data.size() && count <= data.size() - offset; }
    bool matches(std::size_t offset, std::string_view text) const {
        return has(offset, text.size()) && std::memcmp(data.data() + offset, text.data(), text.size()) == 0;
    }
    std::uint32_t be16(std::size_t o) const { return (std::uint32_t(data[o]) << 8) | data[o + 1]; }
    std::uint32_t le16(std::size_t o) const { return std::uint32_t(data[o]) | (std::uint32_t(data[o + 1]) << 8); }
    std::uint32_t le24(std::size_t o) const { return le16(o) | (std::uint32_t(data[o + 2]) << 16); }
    std::uint32_t be32(std::size_t o) const { return (be16(o) << 16) | be16(o + 2); }
    std::uint32_t le32(std::size_t o) const { return le16(o) | (le16(o + 2) << 16); }
};

std::optional<ImageTranscoder::Sniffed> sized(ImageTranscoder::Format format, std::int64_t width, std::int64_t height,
                                              int orientation = 1) {
    if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
    return ImageTranscoder::Sniffed{format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), orientation};
}

std::optional<ImageTranscoder::Sniffed> webpSize(const Reader& r) {
    using F = ImageTranscoder::Format;
    if (!r.has(0, 30)) return std::nullopt;
    if (r.matches(12, "VP8X")) return sized(F::webp, 1 + std::int64_t(r.le24(24)), 1 + std::int64_t(r.le24(27)));
    if (r.matches(12, "VP8 ")) {
        if (r.data[23] != 0x9D || r.data[24] != 0x01 || r.data[25] != 0x2A) return std::nullopt;
        return sized(F::webp, r.le16(26) & 0x3FFF, r.le16(28) & 0x3FFF);
    }
    if (r.matches(12, "VP8L")) {
        if (r.data[20] != 0x2F) return std::nullopt;
        const std::uint32_t b = r.le32(21);
        return sized(F::webp, std::int64_t(b & 0x3FFF) + 1, std::int64_t((b >> 14) & 0x3FFF) + 1);
    }
    return std::nullopt;
}

std::optional<ImageTranscoder::Sniffed> jpegSize(const Reader& r) {
    std::size_t position = 2;
    int orientation = 1;
    for (;;) {
        if (!r.has(position, 4) || r.data[position] != 0xFF) return std::nullopt;
        const std::uint8_t marker = r.data[position + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            position += 2;
            continue;
        }
        if (marker == 0xFF) {
            position += 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        const std::uint32_t length = r.be16(position + 2);
        if (length < 2) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 2 + 5 || !r.has(position + 4, 5)) return std::nullopt;
            return sized(ImageTranscoder::Format::jpeg, r.be16(position + 7), r.be16(position + 5), orientation);
        }
        if (marker == 0xE1 && length >= 2 + 6 && r.matches(position + 4, std::string_view("Exif\0\0", 6))) {
            const std::size_t start = position + 4 + 6;
            const std::size_t end = std::min<std::size_t>(position + 2 + length, r.data.size());
            if (start < end) {
                if (auto found = ImageTranscoder::exifOrientation(r.data.subspan(start, end - start))) orientation = *found;
            }
        }
        position += std::size_t(length) + 2;
    }
}

}  // namespace

std::string ImageTranscoder::contentType(Format format) {
    switch (format) {
    case Format::png: return "image/png";
    case Format::jpeg: return "image/jpeg";
    case Format::gif: return "image/gif";
    case Format::webp: return "image/webp";
    case Format::bmp: return "image/bmp";
    }
    return "application/octet-stream";
}

std::optional<int> ImageTranscoder::exifOrientation(std::span<const std::uint8_t> tiff) {
    Reader r{tiff};
    if (!r.has(0, 8)) return std::nullopt;
    bool little;
    if (r.matches(0, "II")) little = true;
    else if (r.matches(0, "MM")) little = false;
    else return std::nullopt;
    auto u16 = [&](std::size_t o) { return little ? r.le16(o) : r.be16(o); };
    auto u32 = [&](std::size_t o) { return little ? r.le32(o) : r.be32(o); };
    if (u16(2) != 42) return std::nullopt;
    const std::uint64_t ifd = u32(4);
    if (ifd < 8 || !r.has(ifd, 2)) return std::nullopt;
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + 12ull * i;
        if (!r.has(entry, 12)) return std::nullopt;
        if (u16(entry) != 0x0112) continue;
        const std::uint32_t value = u16(entry + 8);
        if (value >= 1 && value <= 8) return static_cast<int>(value);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ImageTranscoder::Sniffed> ImageTranscoder::sniff(std::span<const std::uint8_t> header) {
    Reader r{header};
    if (r.matches(0, "\x89PNG\r\n\x1a\n")) {
        if (!r.has(0, 24) || !r.matches(12, "IHDR")) return std::nullopt;
        return sized(Format::png, r.be32(16), r.be32(20));
    }
    if (r.has(0, 3) && r.data[0] == 0xFF && r.data[1] == 0xD8 && r.data[2] == 0xFF) return jpegSize(r);
    if (r.matches(0, "GIF87a") || r.matches(0, "GIF89a")) {
        if (!r.has(0, 10)) return std::nullopt;
        return sized(Format::gif, r.le16(6), r.le16(8));
    }
    if (r.has(0, 12) && r.matches(0, "RIFF") && r.matches(8, "WEBP")) return webpSize(r);
    if (r.matches(0, "BM")) {
        if (!r.has(0, 26)) return std::nullopt;
        if (r.le32(14) == 12) return sized(Format::bmp, r.le16(18), r.le16(20));
        const auto width = static_cast<std::int32_t>(r.le32(18));
        const auto height = static_cast<std::int32_t>(r.le32(22));
        // Widened first: the absolute value of the lowest 32-bit height does not fit 32 bits.
        const std::int64_t rows = height < 0 ? -std::int64_t(height) : std::int64_t(height);
        return sized(Format::bmp, width, rows);
    }
    return std::nullopt;
}

ImageTranscoder::Output ImageTranscoder::transcode(std::span<const std::uint8_t> data) {
    auto found = sniff(data.first(std::min(data.size(), headerWindow)));
    if (!found) throw Failure(Unreadable{});
    std::uint64_t pixels = 0;
    if (__builtin_mul_overflow(std::uint64_t(found->width), std::uint64_t(found->height), &pixels) || pixels > maxPixels)
        throw Failure(TooManyPixels{found->width, found->height});
    if (found->format == Format::gif) {
        if (data.size() > maxGIFBytes) throw Failure(TooLarge{data.size()});
        return Output{data, contentType(Format::gif), found->width, found->height};
    }
    if (std::max(found->width, found->height) > maxSide || data.size() > maxPassThroughBytes)
        throw Failure(NeedsReencoding{found->width, found->height});
    const bool turned = found->orientation >= 5 && found->orientation <= 8;
    return Output{data, contentType(found->format), turned ? found->height : found->width,
                  turned ? found->width : found->height};
}

}  // namespace wendro
