#pragma once

// A background coroutine of preview sharing that can be cancelled and awaited.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wendro {

// Seconds as the clock's duration; 0 for anything not above 0 (NaN included).
Clock::Duration previewSeconds(double seconds);

class PreviewTask {
public:
    PreviewTask() = default;

    // Starts `body` on `executor`. Its failure (other than cancellation) is logged by the task
    // runtime; join() never throws.
    static PreviewTask spawn(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> body);

    void cancel() const { handle_.cancel(); }
    bool finished() const;
    // Returns once the body has ended; any number of callers may wait. Cancelling a caller cancels
    // the task and keeps waiting for its end.
    boost::asio::awaitable<void> join() const;

    struct Done;

private:
    TaskHandle handle_;
    std::shared_ptr<Done> done_;
};

}  // namespace wendro
