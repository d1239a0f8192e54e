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

    struct OwnFile {
        std::optional<std::string> bytes;
        int error = 0;                    // when there are no bytes: ENOENT for a missing file
        std::optional<unsigned> owner{};  // the other user a refused file belongs to
    };
    // As read, for a file that must be this user's own (credentials, settings): a link in its place
    // is refused with ELOOP, a file of another user with EPERM, whatever its contents.
    static OwnFile readOwn(const std::filesystem::path& file, std::size_t maxSize = maxReadSize);

    // Removes what writes that never finished (a killed process) left in `folder`: this user's
    // ".<stem>-<UUID>.tmp" files that no write in progress holds locked. Gives how many went.
    static std::size_t sweepTemporaries(const std::filesystem::path& folder);

    // Creates a missing folder of the file as a private folder (PlatformPath::makeFolderPrivate; an
    // existing folder keeps its mode: callers make theirs private first), writes the bytes to a
    // temporary file ".<stem>-<UUID>.tmp" beside it, created exclusively with mode 0600 without
    // following a link and locked until renamed, gives it `mode`, syncs it and renames it over the
    // file, so a reader sees the old or the new content, never a mix. Throws std::system_error
    // naming the failed step; no temporary file stays.
    static void write(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0600);
};

}  // namespace wendro
