#include "WendroAgentCore/Workspace/WorkspaceReplayFloor.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::workspace); }

std::string recordOf(std::int64_t floor) {
    std::string record = "{\"floor\":" + std::to_string(floor) + ",\"version\":1}";
    record.resize(WorkspaceReplayFloor::recordSize - 1, ' ');
    return record + "\n";
}

// The floor of the last run; none when the file holds none. Empty, zeroed or blank is a file made
// whose first record never landed, which nothing relied on.
std::optional<std::int64_t> parseFloor(const std::string& text) {
    if (text.find_first_not_of(std::string_view(" \n\0", 3)) == std::string::npos) return 0;
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto floor = document.find("floor");
    if (floor == document.end() || !floor->is_number_integer()) return std::nullopt;
    return floor->get<std::int64_t>();
}

std::string refusalFor(int error) {
    if (error == ENOSPC || error == EDQUOT) return std::string(WorkspaceReplayFloor::diskFull);
    return std::string(WorkspaceReplayFloor::notWritable);
}

}  // namespace

WorkspaceReplayFloor::WorkspaceReplayFloor(std::filesystem::path file, Clock& clock, std::int64_t now, std::int64_t window)
    : file_(std::move(file)), clock_(clock) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(file_, error))) {
        const auto text = AtomicFile::read(file_, 4096);
        const auto floor = text ? parseFloor(*text) : std::nullopt;
        if (floor) {
            loaded_ = *floor;
        } else {
            unknownUntil_ = now + window;
            log().error("读不了 ", logPublic(file_.filename().string()),
                        "：两分钟内手机发来的操作都先不接受，因为分不出哪些是重放");
        }
    }
    durable_ = wanted_ = std::max(loaded_, unknownUntil_);
    writer_ = std::thread([this] { run(); });
}

WorkspaceReplayFloor::~WorkspaceReplayFloor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void WorkspaceReplayFloor::note(std::int64_t stamp) {
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && stamp > durable_ - margin / 2 && wanted_ < stamp + margin) {
            wanted_ = stamp + margin;
            wakeWriter = true;
        }
    }
    if (wakeWriter) wake_.notify_all();
}

boost::asio::awaitable<void> WorkspaceReplayFloor::keep(std::int64_t stamp) {
    auto box = OneShotContinuation<void>::create();
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw NotKept(std::string(notWritable));
        if (stamp <= durable_) co_return;
        wanted_ = std::max(wanted_, stamp + margin);
        waiters_.push_back(Waiter{stamp, box});
    }
    wake_.notify_all();
    auto expire = [box] { box->resumeThrowing(NotKept(std::string(tooSlow))); };
    co_await valueWithin(box, waitLimit, clock_, std::move(expire));
}

boost::asio::awaitable<void> WorkspaceReplayFloor::close(std::int64_t highest) {
    auto box = OneShotContinuation<void>::create();
    {
        std::lock_guard lock(mutex_);
        if (closed_) co_return;
        closed_ = true;
        // Lower than the margin's floor, never lower than what a past run left.
        final_ = std::max({highest, loaded_, unknownUntil_});
        finalBox_ = box;
    }
    wake_.notify_all();
    auto expire = [box] { box->resumeReturning(); };  // the margin's floor stays: safe, only later
    co_await valueWithin(box, std::chrono::seconds(2), clock_, std::move(expire));
}

int WorkspaceReplayFloor::prepareLocked(std::unique_lock<std::mutex>& lock) {
    const std::int64_t floor = durable_;
    lock.unlock();
    int error = 0;
    PlatformPath::makeFolderPrivate(file_.parent_path().string());
    UniqueFd fd(::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    } else if (info.st_size < static_cast<off_t>(recordSize) &&
               (error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(recordSize))) != 0) {
        // The room it needs once, now; a file left empty reads as no floor, which is what it holds.
    } else {
        error = writeRecord(fd.get(), floor);
    }
    lock.lock();
    if (error == 0) fd_ = std::move(fd);
    return error;
}

int WorkspaceReplayFloor::writeRecord(int fd, std::int64_t value) {
    const std::string record = recordOf(value);
    std::size_t written = 0;
    while (written < record.size()) {
        const ssize_t n = ::pwrite(fd, record.data() + written, record.size() - written, static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int WorkspaceReplayFloor::writeUnlocked(std::unique_lock<std::mutex>& lock, std::int64_t value) {
    // A file renamed away or replaced (in a data folder others could write in) is not what the
    // next start reads: the floor is made again at its path.
    if (fd_ && !GuardedFile::namesOpenFile(file_.string(), fd_.get())) {
        log().warning(logPublic(file_.filename().string()), " 已不是在写的文件（被移走或换掉了），在原处重写");
        fd_.reset();
    }
    const int error = fd_ ? 0 : prepareLocked(lock);
    if (error != 0) return error;
    // The disk may take its time: the lock is let go meanwhile.
    const int fd = fd_.get();
    lock.unlock();
    const int written = writeRecord(fd, value);
    lock.lock();
    return written;
}

void WorkspaceReplayFloor::run() {
    std::unique_lock lock(mutex_);
    settleLocked(prepareLocked(lock));
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || final_ || (!closed_ && wanted_ > durable_); });
        if (final_) {
            const std::int64_t value = *std::exchange(final_, std::nullopt);
            const int error = writeUnlocked(lock, value);
            if (error == 0) durable_ = value;
            if (finalBox_) std::exchange(finalBox_, nullptr)->resumeReturning();
            for (auto& waiter : std::exchange(waiters_, {})) waiter.box->resumeThrowing(NotKept(std::string(notWritable)));
            continue;
        }
        if (stopping_) break;
        const std::int64_t value = wanted_;
        const int error = writeUnlocked(lock, value);
        if (error == 0) durable_ = std::max(durable_, value);
        settleLocked(error);
    }
    if (finalBox_) std::exchange(finalBox_, nullptr)->resumeReturning();
    for (auto& waiter : std::exchange(waiters_, {})) waiter.box->resumeThrowing(NotKept(std::string(notWritable)));
}

void WorkspaceReplayFloor::settleLocked(int error) {
    if (error == 0) {
        if (failing_) log().notice(logPublic(file_.filename().string()), " 又写得进了");
        failing_ = false;
        std::erase_if(waiters_, [&](Waiter& waiter) {
            if (waiter.stamp > durable_) return false;
            waiter.box->resumeReturning();
            return true;
        });
        return;
    }
    if (!failing_)
        log().error("写不进 ", logPublic(file_.filename().string()), "，超出它的远程操作先不接受：",
                    logPublic(std::strerror(error)));
    failing_ = true;
    for (auto& waiter : std::exchange(waiters_, {})) waiter.box->resumeThrowing(NotKept(refusalFor(error)));
    // Tried again when a request needs it, not in a loop against the disk.
    wanted_ = durable_;
}

}  // namespace wendro
