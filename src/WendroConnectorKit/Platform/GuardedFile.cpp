#include "WendroConnectorKit/Platform/GuardedFile.hpp"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace wendro {

GuardedFile GuardedFile::open(const std::string& path) {
    GuardedFile result;
    result.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!result.fd) {
        result.error = errno;
        result.failure = result.error == ENOENT ? Failure::missing : result.error == ELOOP ? Failure::link : Failure::other;
        return result;
    }
    if (::fstat(result.fd.get(), &result.info) != 0) {
        result.error = errno;
        result.failure = Failure::other;
        result.fd.reset();
        return result;
    }
    if (!S_ISREG(result.info.st_mode)) {
        result.failure = Failure::notRegular;
        result.fd.reset();
    }
    return result;
}

bool GuardedFile::namesOpenFile(const std::string& path, int fd) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && !S_ISLNK(named.st_mode) &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

std::optional<std::string> GuardedFile::descriptorPath(int fd) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (length <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> GuardedFile::read(int fd, std::size_t limit) {
    std::vector<std::uint8_t> bytes;
    std::size_t filled = 0;
    while (filled < limit) {
        if (bytes.size() == filled) bytes.resize(std::min(limit, std::max<std::size_t>(filled * 2, 64 * 1024)));
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace wendro
