#include "WendroConnectorKit/Runtime/ListenerThread.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wendro {

ListenerThread& ListenerThread::shared() {
    // Never destroyed: a listener may still be registered while the process ends.
    static auto* instance = new ListenerThread;
    return *instance;
}

ListenerThread::ListenerThread() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenerThread::~ListenerThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
}

std::uint64_t ListenerThread::add(int descriptor, std::chrono::milliseconds pause, OnReadable onReadable) {
    std::lock_guard control(control_);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++made_;
        entries_.emplace(id, Entry{descriptor, pause, std::move(onReadable)});
        stopping_ = false;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake();
    return id;
}

void ListenerThread::remove(std::uint64_t id) {
    std::lock_guard control(control_);
    bool last = false;
    {
        std::unique_lock lock(mutex_);
        if (entries_.erase(id) == 0) return;
        left_.wait(lock, [&] { return running_ != id; });
        last = entries_.empty();
        if (last) stopping_ = true;
    }
    wake();
    if (last && thread_.joinable()) thread_.join();
}

void ListenerThread::wake() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]]
        auto n = ::write(wake_, &one, sizeof one);
}

void ListenerThread::run() {
    pthread_setname_np(pthread_self(), "wendro.listen");
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        ids.assign(1, 0);
        const auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (const auto& [id, entry] : entries_) {
            if (entry.restingUntil > now) {
                const auto rest = std::chrono::ceil<std::chrono::milliseconds>(entry.restingUntil - now).count();
                timeout = timeout < 0 ? static_cast<int>(rest) : std::min(timeout, static_cast<int>(rest));
                continue;
            }
            fds.push_back(pollfd{entry.descriptor, POLLIN, 0});
            ids.push_back(id);
        }
        lock.unlock();
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
        }
        lock.lock();
        for (std::size_t i = 1; i < fds.size() && !stopping_; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            auto found = entries_.find(ids[i]);
            if (found == entries_.end()) continue;  // removed meanwhile
            running_ = ids[i];
            const OnReadable onReadable = found->second.onReadable;
            lock.unlock();
            const Outcome outcome = onReadable();
            lock.lock();
            running_ = 0;
            left_.notify_all();
            found = entries_.find(ids[i]);
            if (outcome == Outcome::failing && found != entries_.end())
                found->second.restingUntil = std::chrono::steady_clock::now() + found->second.pause;
        }
    }
}

}  // namespace wendro
