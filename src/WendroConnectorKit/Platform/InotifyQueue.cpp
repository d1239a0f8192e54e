#include "WendroConnectorKit/Platform/InotifyQueue.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <sys/inotify.h>
#include <unistd.h>

namespace wendro {

namespace {

constexpr std::size_t eventHeaderSize = sizeof(inotify_event);

}  // namespace

bool InotifyQueue::Event::overflowed() const { return (mask & IN_Q_OVERFLOW) != 0; }

int InotifyQueue::open() { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

InotifyQueue::InotifyQueue(asio::any_io_executor executor, int descriptor) : notifier_(std::move(executor), descriptor) {}

void InotifyQueue::readAll(const std::function<void(const Event&)>& onEvent) {
    alignas(inotify_event) char buffer[16'384];
    for (;;) {
        const ssize_t n = ::read(notifier_.native_handle(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (std::size_t offset = 0; offset + eventHeaderSize <= static_cast<std::size_t>(n);) {
            inotify_event record{};
            std::memcpy(&record, buffer + offset, eventHeaderSize);
            const char* name = buffer + offset + eventHeaderSize;
            offset += eventHeaderSize + record.len;
            onEvent(Event{record.wd, record.mask, std::string_view(name, record.len > 0 ? ::strnlen(name, record.len) : 0)});
        }
    }
}

void InotifyQueue::waitReadable(std::function<void(const boost::system::error_code&)> onReadable) {
    notifier_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(onReadable));
}

void InotifyQueue::close() {
    boost::system::error_code ignored;
    notifier_.close(ignored);
}

}  // namespace wendro
