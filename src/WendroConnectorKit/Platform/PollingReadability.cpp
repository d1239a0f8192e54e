#include "WendroConnectorKit/Platform/PollingReadability.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <poll.h>
#include <unistd.h>

namespace wendro {

namespace {

struct Poller {
    FileHandle::Handler handler;
    bool closeOnExit = false;
};

// One lock guards the table and every poller's fields. Both live until the process ends: detached
// pollers may still be finishing while exit handlers run.
std::mutex& tableMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<const FileHandle*, std::shared_ptr<Poller>>& table() {
    static auto* t = new std::map<const FileHandle*, std::shared_ptr<Poller>>;
    return *t;
}

}  // namespace

FileHandle::~FileHandle() { closeNow(); }

std::string FileHandle::readAvailable() {
    std::string buffer(65'536, '\0');
    for (;;) {
        ssize_t n = ::read(descriptor_, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
}

void FileHandle::closeNow() {
    if (closed_) return;
    closed_ = true;
    ::close(descriptor_);
}

void FileHandle::setPollingReadabilityHandler(Handler handler) {
    std::shared_ptr<Poller> started;
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(this);
        if (it != table().end()) {
            it->second->handler = std::move(handler);
            return;
        }
        if (!handler) return;
        started = std::make_shared<Poller>();
        started->handler = std::move(handler);
        table().emplace(this, started);
    }
    // Detached: the poller holds the handle and ends by itself once the handler is cleared or the
    // descriptor ends, while the handle's owner may already be gone.
    std::thread(pollLoop, shared_from_this()).detach();
}

void FileHandle::clearPollingReadabilityHandler() {
    {
        std::lock_guard lock(tableMutex());
        auto it = table().find(this);
        if (it != table().end()) {
            it->second->handler = nullptr;
            it->second->closeOnExit = true;
            return;
        }
    }
    closeNow();
}

void FileHandle::close() { clearPollingReadabilityHandler(); }

void FileHandle::pollLoop(std::shared_ptr<FileHandle> handle) {
    pthread_setname_np(pthread_self(), threadName);
    const int fd = handle->descriptor_;
    std::shared_ptr<Poller> self;
    {
        std::lock_guard lock(tableMutex());
        self = table()[handle.get()];
    }
    auto leave = [&] {  // under the lock
        auto it = table().find(handle.get());
        if (it != table().end() && it->second == self) table().erase(it);
        if (self->closeOnExit) handle->closeNow();
    };
    std::unique_lock lock(tableMutex());
    while (self->handler) {
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r < 0 && errno != EINTR) {
            lock.lock();
            self->handler = nullptr;
            break;
        }
        if (r > 0) {
            if (p.revents & POLLNVAL) {
                lock.lock();
                self->handler = nullptr;
                break;
            }
            Handler handler;
            {
                std::lock_guard inner(tableMutex());
                handler = self->handler;
            }
            if (handler) handler(*handle);
        }
        lock.lock();
    }
    leave();
}

}  // namespace wendro
