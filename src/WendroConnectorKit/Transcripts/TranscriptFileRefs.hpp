#pragma once

// Files that agents mention in their replies (screenshots, videos, PDFs),
// found in the text and resolved to regular files inside the task's folder.

#include "WendroProtocol/Message.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct TranscriptFileRefs {
    static constexpr std::size_t maxRefs = 4;
    static constexpr std::size_t maxCandidateLength = 1024;
    static constexpr std::size_t maxCandidates = 32;
    static constexpr std::array<std::string_view, 10> mediaExtensions = {"png",  "jpg", "jpeg", "gif", "webp",
                                                                         "heic", "mp4", "mov",  "m4v", "pdf"};
    // Folders that never count as a task folder, nor does any of their
    // ancestors; folders below them do. The macOS list and its Linux counterparts.
    static constexpr std::array<std::string_view, 31> systemRoots = {
        "/",
        "/Users",
        "/System",
        "/System/Volumes/Data",
        "/System/Volumes/Data/Users",
        "/Volumes",
        "/private",
        "/private/var",
        "/private/tmp",
        "/tmp",
        "/var",
        "/Library",
        "/Applications",
        "/opt",
        "/usr",
        "/home",
        "/root",
        "/etc",
        "/boot",
        "/dev",
        "/proc",
        "/sys",
        "/run",
        "/srv",
        "/mnt",
        "/media",
        "/snap",
        "/bin",
        "/sbin",
        "/lib",
        "/lib64",
    };

    // Mentions of media files, in text order, without repeats, at most 32.
    // Pure: never touches the file system.
    static std::vector<std::string> pathCandidates(std::string_view text);

    // Up to 4 references to regular media files inside folder.
    static std::vector<MessageFileRef> resolve(const std::vector<std::string>& candidates, std::string_view folder);

    // The folder with links resolved, when it is an allowed, existing directory.
    static std::optional<std::string> canonicalFolder(std::string_view folder);
    // The candidate's real file strictly inside canonicalFolder, not hidden, a
    // regular media file.
    static std::optional<std::string> resolveCandidate(std::string_view candidate, std::string_view canonicalFolder);
    static std::optional<std::string> resolveFile(std::string_view candidate, std::string_view folder);
    static std::optional<std::int64_t> regularFileSize(const std::string& path);

    // The allowed-folder rule on a resolved path and the home folder.
    static bool isAllowedFolder(std::string_view path, std::string_view home);
};

}  // namespace wendro
