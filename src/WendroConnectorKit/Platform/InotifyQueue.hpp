#pragma once

// One inotify instance on an executor, for the watches built on it: the queued events are read and
// their records walked here. Lives on its executor: every member and callback run there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace wendro {

namespace asio = boost::asio;

class InotifyQueue {
public:
    struct Event {
        int watch = -1;
        std::uint32_t mask = 0;
        std::string_view name;  // empty when the event names no entry
        // The kernel dropped events: anything may have changed.
        bool overflowed() const;
    };

    // A new non-blocking inotify descriptor; -1 (errno says why) when there is none.
    static int open();

    // Takes `descriptor` from open().
    InotifyQueue(asio::any_io_executor executor, int descriptor);

    int descriptor() { return notifier_.native_handle(); }

    // Hands every event queued now to `onEvent`, in order, an overflow among them.
    void readAll(const std::function<void(const Event&)>& onEvent);

    // `onReadable` once events are queued, or with an error once the queue is closed.
    void waitReadable(std::function<void(const boost::system::error_code&)> onReadable);

    // Also drops the watches; a queued wait completes as aborted.
    void close();

private:
    asio::posix::stream_descriptor notifier_;
};

}  // namespace wendro
