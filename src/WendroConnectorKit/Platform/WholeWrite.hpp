#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace wendro {

// Writes all of `bytes`, again after a signal or a short write. Gives 0, or the errno of the write
// that failed (EIO for one that took nothing); `written` counts what went before it.
inline int writeWhole(int fd, std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

inline int writeWhole(int fd, std::string_view bytes) {
    std::size_t written = 0;
    return writeWhole(fd, bytes, written);
}

}  // namespace wendro
