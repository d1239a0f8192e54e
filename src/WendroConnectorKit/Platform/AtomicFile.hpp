#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// Small private host files (task-store lists, caches): read whole, replaced whole.
struct AtomicFile {
    // Largest file read back; anything bigger is treated as unreadable.
    static constexpr std::size_t maxReadSize = 64u << 20;

    // The whole regular file, or none when it is missing, unreadable, not a regular file or
    // larger than `maxSize`. Never blocks on a FIFO or device put in a file's place.
    static std::optional<std::string> read(const std::filesystem::path& file, std::size_t maxSize = maxReadSize);

    // Creates the missing folders of the file (mode 0700; existing folders keep their mode),
    // writes the bytes to a temporary file created exclusively with mode 0600, gives it `mode`,
    // syncs it and renames it over the file, so a reader sees the old or the new content, never
    // a mix. Throws std::system_error naming the failed step.
    static void write(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0600);

    // Creates a folder with its missing parents, each new one with mode 0700.
    static void createPrivateFolders(const std::filesystem::path& folder);
};

}  // namespace wendro
