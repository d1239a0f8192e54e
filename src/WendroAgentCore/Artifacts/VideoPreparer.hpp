#pragma once

// Checks a video before it is shared. This host cannot re-encode, so a video is accepted or
// refused unchanged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct VideoPreparer {
    struct Prepared {
        std::filesystem::path url;
        bool isTemporary = false;
        std::optional<double> duration{};
        std::optional<std::vector<std::uint8_t>> poster{};

        bool operator==(const Prepared&) const = default;
        // Deletes a temporary file, ignoring failures.
        void discard() const;
    };

    // Throws ArtifactServiceError (status 400) for a file that is unreadable, not a
    // Matroska/WebM or ISO media file, or larger than `maxBytes`.
    static Prepared prepare(const std::filesystem::path& url, std::int64_t maxBytes);
    // "10 MiB", "1536 KiB", "1000 字节".
    static std::string formatLimit(std::int64_t bytes);
    // A 1024-based byte count for people: "512 字节", "1.5 KB", "10 MB".
    static std::string formatByteCount(std::int64_t bytes);
};

}  // namespace wendro
