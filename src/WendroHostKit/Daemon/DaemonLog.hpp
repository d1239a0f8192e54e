#pragma once
// daemon.log, where the background daemon's standard output and error go: opened without
// following a link and only when it is this user's own, and kept under a size by moving it to
// daemon.log.1, also while the daemon runs.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <cstdint>
#include <string>

namespace wendro {

struct DaemonLog {
    static constexpr std::uintmax_t sizeLimit = 10'485'760;

    // The file for appending, created 0600 when missing. Throws std::system_error: ELOOP for a
    // link in its place, EPERM for a file of another user (a device such as /dev/null is taken).
    static UniqueFd openForAppend(const std::string& path);
    // Moves a file larger than `limit` to "<path>.1", replacing an older one; errors are ignored.
    static void rotate(const std::string& path, std::uintmax_t limit = sizeLimit);
    // When standard error is the file at `path` and it grew past `limit`: rotates it and points
    // standard error (and standard output, when it is the same file) at a fresh file. True when
    // it did.
    static bool rotateStandardError(const std::string& path, std::uintmax_t limit = sizeLimit);
    // Whether standard error is the regular file at `path` (not the journal, a terminal or another file).
    static bool standardErrorIs(const std::string& path);
};

}  // namespace wendro
