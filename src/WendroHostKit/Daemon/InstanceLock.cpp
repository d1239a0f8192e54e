#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include "WendroHostKit/Daemon/HostPaths.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

InstanceLock::Failure InstanceLock::Failure::alreadyRunning(std::optional<pid_t> pid) {
    std::string text = "wendro 后台已经在运行";
    if (pid) text += "（PID " + std::to_string(*pid) + "）";
    return Failure(Kind::alreadyRunning, pid, text);
}

std::optional<pid_t> InstanceLock::readPid(int descriptor) {
    char buffer[32];
    ssize_t n = ::pread(descriptor, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int32_t value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return static_cast<pid_t>(value);
}

InstanceLock InstanceLock::acquire(const std::string& path, double timeoutSeconds) {
    HostPaths::ensureDirectory(std::filesystem::path(path).parent_path().string());
    // Neither through a link nor a file of another user: either would let someone else choose
    // what the daemon truncates.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        throw Failure::io("打不开 " + path + "：" + (errno == ELOOP ? std::string("它是一个符号链接") : std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        const std::string why = !S_ISREG(st.st_mode) ? std::string("不是普通文件")
                                                     : "属于另一个用户（uid " + std::to_string(st.st_uid) + "）";
        ::close(fd);
        throw Failure::io("打不开 " + path + "：" + why);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(timeoutSeconds, 0.0));
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Written over, then cut only when longer: a cut to nothing waits for the disk's
            // journal (ext4 also flushes such a file at its close), and the start waits on it.
            const std::string pid = std::to_string(::getpid()) + "\n";
            (void)!::pwrite(fd, pid.data(), pid.size(), 0);
            if (st.st_size > static_cast<off_t>(pid.size())) (void)!::ftruncate(fd, static_cast<off_t>(pid.size()));
            return InstanceLock(fd);
        }
        int error = errno;
        if ((error == EWOULDBLOCK || error == EINTR) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        auto pid = readPid(fd);
        ::close(fd);
        throw Failure::alreadyRunning(pid);
    }
}

InstanceLock::State InstanceLock::probe(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return State::free();
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return State::free();
    }
    auto pid = readPid(fd);
    ::close(fd);
    return State::heldBy(pid);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void InstanceLock::release() {
    if (descriptor_ < 0) return;
    ::flock(descriptor_, LOCK_UN);
    ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace wendro
