#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// The one atomic private writer, for every file that holds secrets or host state: read whole,
// replaced whole.
struct AtomicFile {
    // Largest file read back; anything bigger is treated as unreadable.
    static constexpr std::size_t maxReadSize = 64u << 20;

    // The whole regular file, or none when it is missing, unreadable, not a regular file or
    // larger than `maxSize`. Never blocks on a FIFO or device put in a file's place.
    static std::optional<std::string> read(const std::filesystem::path& file, std::size_t maxSize = maxReadSize);

    // Creates a missing folder of the file as a private folder (PlatformPath::makeFolderPrivate; an
    // existing folder keeps its mode: callers make theirs private first), writes the bytes to a
    // temporary file ".<stem>-<UUID>.tmp" beside it, created exclusively with mode 0600 without
    // following a link, gives it `mode`, syncs it and renames it over the file, so a reader sees the
    // old or the new content, never a mix. Throws std::system_error naming the failed step; no
    // temporary file stays.
    static void write(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0600);
};

}  // namespace wendro
