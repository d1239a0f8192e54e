#include "WendroConnectorKit/Platform/LogLineQueue.hpp"

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>
#include <signal.h>
#include <unistd.h>

namespace wendro {

namespace {

// Set once and never destroyed: loggers are used until the very end, and the daemon ends with _exit.
std::atomic<LogLineQueue*> standardErrorQueue{nullptr};

std::string droppedLinesNotice(std::size_t count) {
    const LogMessage message("日志一时写不进去，丢了 ", logPublic(count), " 行");
    return logger(LogArea::daemon).sinkLine("WARN", message, PlatformLogger::sink(), std::chrono::system_clock::now());
}

}  // namespace

void LogLineQueue::takeStandardError(std::size_t capacity) {
    if (standardError()) return;
    standardErrorQueue.store(new LogLineQueue(STDERR_FILENO, capacity, &droppedLinesNotice), std::memory_order_release);
}

LogLineQueue* LogLineQueue::standardError() { return standardErrorQueue.load(std::memory_order_acquire); }

LogLineQueue::LogLineQueue(int descriptor, std::size_t capacity, DropNotice notice)
    : descriptor_(descriptor), capacity_(capacity), notice_(notice) {
    // The writer takes no signal meant for another thread (the daemon reads SIGCHLD from a
    // signalfd, which needs it blocked everywhere).
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    writer_ = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogLineQueue::~LogLineQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

bool LogLineQueue::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (bytes_ + line.size() > capacity_) {
            ++dropped_;
            return false;
        }
        bytes_ += line.size();
        ++accepted_;
        lines_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

void LogLineQueue::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t lines = accepted_;
    const std::uint64_t notices = notices_ + (dropped_ > 0 ? 1 : 0);
    written_.wait(lock, [&] { return done_ >= lines && notices_ >= notices; });
}

std::size_t LogLineQueue::droppedUnreported() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool LogLineQueue::writeWhole(int descriptor, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, text, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void LogLineQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !lines_.empty() || dropped_ > 0; });
        if (lines_.empty() && dropped_ == 0) return;  // stopping, and all is out
        // Everything queued goes out in one write; its room is given back only once it is written,
        // so a descriptor that hangs fills the queue and later lines are counted instead.
        std::size_t count = 0;
        bool notice = false;
        std::string batch;
        if (!lines_.empty()) {
            for (auto& line : lines_) batch += line;
            count = lines_.size();
            lines_.clear();
        } else {
            batch = notice_(std::exchange(dropped_, 0));
            notice = true;
        }
        lock.unlock();
        (void)writeWhole(descriptor_, batch.data(), batch.size());
        lock.lock();
        if (notice) {
            ++notices_;
        } else {
            bytes_ -= batch.size();
            done_ += count;
        }
        written_.notify_all();
    }
}

}  // namespace wendro
