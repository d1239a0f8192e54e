#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> AtomicFile::read(const std::filesystem::path& file, std::size_t maxSize) {
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > maxSize) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

AtomicFile::OwnFile AtomicFile::readOwn(const std::filesystem::path& file, std::size_t maxSize) {
    OwnFile out;
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW)};
    if (f.fd < 0) {
        out.error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        out.error = errno;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return out;
    }
    if (st.st_uid != ::geteuid()) {
        out.error = EPERM;
        out.owner = st.st_uid;
        return out;
    }
    out.bytes = read(file, maxSize);
    if (!out.bytes) out.error = EIO;
    return out;
}

std::size_t AtomicFile::sweepTemporaries(const std::filesystem::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // "." + stem + "-" + 36 characters of UUID + ".tmp"
        constexpr std::size_t uuidLength = 36;
        if (name.size() < 1 + 1 + uuidLength + 4 || name.front() != '.' || !name.ends_with(".tmp")) continue;
        const std::size_t dash = name.size() - 4 - uuidLength - 1;
        if (name[dash] != '-' || !RandomID::isUUID(std::string_view(name).substr(dash + 1, uuidLength))) continue;
        // A write in progress (this process or another, such as `wendro up` beside a starting
        // daemon) holds its temporary locked until the rename: only an unheld one is a leftover.
        Fd held{::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (held.fd < 0 || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat opened {};
        if (!GuardedFile::namesOpenFile(entry.path().string(), held.fd) || ::fstat(held.fd, &opened) != 0 ||
            !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid())
            continue;
        if (::unlink(entry.path().c_str()) == 0) ++removed;
    }
    return removed;
}

void AtomicFile::write(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
    auto folder = file.parent_path();
    if (folder.empty()) folder = ".";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || !PlatformPath::makeFolderPrivate(folder.string()))
            fail(errno, "创建目录 " + folder.string() + " 失败");
    } else if (!S_ISDIR(st.st_mode)) {
        fail(ENOTDIR, "创建目录 " + folder.string() + " 失败");
    }

    std::filesystem::path temp;
    Fd f;
    for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        temp = folder / ("." + file.stem().string() + "-" + RandomID::uuid() + ".tmp");
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (f.fd < 0 && errno != EEXIST) fail(errno, "创建临时文件 " + temp.string() + " 失败");
        if (f.fd < 0) continue;
        // Held until the rename, so a sweep knows it for a write in progress (a file system without
        // locks goes on unlocked). A sweep that came between the open and the lock took the name
        // away: start again under a new one.
        while (::flock(f.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (!GuardedFile::namesOpenFile(temp.string(), f.fd)) {
            ::close(f.fd);
            f.fd = -1;
        }
    }
    if (f.fd < 0) fail(EEXIST, "创建临时文件 " + temp.string() + " 失败");

    auto cleanup = [&](int err, const std::string& what) {
        ::close(f.fd);
        f.fd = -1;
        ::unlink(temp.c_str());
        fail(err, what);
    };
    // Set explicitly: the umask may have narrowed the creation mode.
    if (::fchmod(f.fd, static_cast<mode_t>(mode & 07777)) != 0) cleanup(errno, "设置 " + temp.string() + " 权限失败");
    if (const int err = writeWhole(f.fd, bytes)) cleanup(err, "写 " + temp.string() + " 失败");
    if (::fsync(f.fd) != 0) cleanup(errno, "同步 " + temp.string() + " 失败");
    // Renamed while still open and locked: closing first would let a sweep take it.
    if (::rename(temp.c_str(), file.c_str()) != 0) cleanup(errno, "替换 " + file.string() + " 失败");
    // Synced and in place: what close says now changes nothing on disk.
    ::close(f.fd);
    f.fd = -1;
    // Make the rename itself durable; a failure here loses nothing already written.
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace wendro
