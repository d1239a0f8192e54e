#pragma once

// Reading Claude Code's own files, which another program appends to while we read: never
// blocking on something that is not a regular file, and in fixed windows where a file can be long.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::ClaudeFiles {

struct Window {
    std::string bytes;
    std::uint64_t fileSize = 0;  // the size when the window was read
};

// Names in a folder (without "." and ".."); none when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder);
// A folder, links followed; an entry that cannot be examined is none.
bool isFolder(const std::string& path);

// The last `count` bytes (all of a smaller file). None when the file cannot be opened or read,
// or is not a regular file.
std::optional<Window> tail(const std::string& path, std::uint64_t count);
// Up to `count` bytes from `offset` on.
std::optional<std::string> range(const std::string& path, std::uint64_t offset, std::uint64_t count);

// Calls `line` for every non-empty line (split at "\n") with its index among the non-empty
// lines, reading in chunks so the file is never held whole. False when the file cannot be
// opened or read; lines seen before a read error have been delivered.
bool forEachLine(const std::string& path, const std::function<void(std::size_t index, std::string_view line)>& line);
// The non-empty lines from the last to the first, until `line` answers true. False when the
// file cannot be opened or read.
bool forEachLineBackward(const std::string& path, const std::function<bool(std::string_view line)>& line);

}  // namespace wendro::ClaudeFiles
