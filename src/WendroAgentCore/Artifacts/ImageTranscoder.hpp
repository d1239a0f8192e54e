#pragma once

// Decides whether a picture can go to the phone as it is, from its header alone. This host has
// no image encoder: a picture that would need scaling or re-compression is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace wendro {

struct ImageTranscoder {
    static constexpr std::size_t headerWindow = 4u << 20;
    static constexpr std::uint64_t maxPixels = 100'000'000;
    static constexpr std::uint32_t maxSide = 2048;
    static constexpr std::size_t maxPassThroughBytes = 1u << 20;
    static constexpr std::size_t maxGIFBytes = 10u << 20;

    enum class Format { png, jpeg, gif, webp, bmp };

    struct Output {
        std::span<const std::uint8_t> data;  // the input, unchanged
        std::string contentType;
        std::uint32_t width = 0;  // as displayed (quarter turns applied)
        std::uint32_t height = 0;
    };

    // Sizes are those stored in the file.
    struct TooManyPixels {
        std::uint32_t width, height;
        bool operator==(const TooManyPixels&) const = default;
    };
    struct TooLarge {
        std::size_t size;
        bool operator==(const TooLarge&) const = default;
    };
    struct NeedsReencoding {
        std::uint32_t width, height;
        bool operator==(const NeedsReencoding&) const = default;
    };
    struct Unreadable {
        bool operator==(const Unreadable&) const = default;
    };
    using FailureCase = std::variant<TooManyPixels, TooLarge, NeedsReencoding, Unreadable>;

    class Failure : public std::exception {
    public:
        explicit Failure(FailureCase value) : reason(value) {}
        const char* what() const noexcept override { return "image check failed"; }
        FailureCase reason;
    };

    struct Sniffed {
        Format format;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        int orientation = 1;
        bool operator==(const Sniffed&) const = default;
    };

    // Throws Failure. Pure, safe on any thread; the output points into `data`.
    static Output transcode(std::span<const std::uint8_t> data);
    static std::optional<Sniffed> sniff(std::span<const std::uint8_t> header);
    static std::optional<int> exifOrientation(std::span<const std::uint8_t> tiff);
    static std::string contentType(Format format);
};

}  // namespace wendro
