#pragma once

// A background coroutine of preview sharing that can be cancelled and awaited.

#include "WendroConnectorKit/Dispatch/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace wendro {

class PreviewTask {
public:
    PreviewTask() = default;

    // Starts `body` on `executor`. Its failure (other than cancellation) is logged by the task
    // runtime; join() never throws.
    static PreviewTask spawn(const boost::asio::any_io_executor& executor, std::string name,
                             boost::asio::awaitable<void> body);

    void cancel() const { handle_.cancel(); }
    bool finished() const { return !done_ || done_->isFinished(); }
    // Returns once the body has ended. Cancelling the caller cancels the task and keeps waiting
    // for its end.
    boost::asio::awaitable<void> join() const;

private:
    TaskHandle handle_;
    std::shared_ptr<OneShotContinuation<void>> done_;
};

}  // namespace wendro
