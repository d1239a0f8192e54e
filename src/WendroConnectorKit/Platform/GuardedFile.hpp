#pragma once

// Opening a file that outside input named, so that what is read is the regular file at that
// path: read-only, without blocking (a FIFO cannot hang the reader), without following a final
// symbolic link, and checked on the opened descriptor rather than the path.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace wendro {

struct GuardedFile {
    enum class Failure {
        missing,     // nothing at the path
        link,        // the final component is a symbolic link
        notRegular,  // a folder, FIFO, device or socket
        other,       // see `error`
    };

    UniqueFd fd;
    struct stat info {};
    std::optional<Failure> failure;
    int error = 0;  // the errno of the failed open or fstat

    explicit operator bool() const { return !failure.has_value(); }

    static GuardedFile open(const std::string& path);
    // The path the kernel reports for the descriptor (/proc/self/fd); none when unreadable.
    static std::optional<std::string> descriptorPath(int fd);
    // Whether path still names the file open as `fd` itself, not a link to it: a file written by
    // descriptor may have been renamed away or replaced meanwhile. One fstat and one lstat.
    static bool namesOpenFile(const std::string& path, int fd);
    // Reads from the descriptor's current offset up to `limit` bytes, retrying interrupted reads;
    // throws std::system_error on a read error.
    static std::vector<std::uint8_t> read(int fd, std::size_t limit);
};

}  // namespace wendro
