#include "WendroConnectorKit/PrivateFile.hpp"

#include "WendroConnectorKit/PlatformPath.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

std::string randomUUID() {
    unsigned char b[16] = {};
    for (std::size_t got = 0; got < sizeof b;) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

std::error_code PrivateFile::makePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return ec;
    if (!PlatformPath::makeFolderPrivate(directory)) return lastError();
    return {};
}

std::error_code PrivateFile::writeAtomically(const std::filesystem::path& target, std::string_view bytes) {
    auto temporary = target.parent_path() / ("." + target.filename().string() + "." + randomUUID());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    auto fail = [&] {
        auto ec = lastError();
        ::close(fd);
        ::unlink(temporary.c_str());
        return ec;
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) {
        auto ec = lastError();
        ::unlink(temporary.c_str());
        return ec;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        auto ec = lastError();
        ::unlink(temporary.c_str());
        return ec;
    }
    return {};
}

}  // namespace wendro
