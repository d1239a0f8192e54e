#pragma once

// Named background coroutines that can be cancelled.
//
//     TaskHandle task = spawnTask(executor, "relay.connect", connectLoop(credentials));
//     ...
//     task.cancel();   // the coroutine's next (or current) wait ends with operation_aborted
//
// Pass a named coroutine function's result, never a lambda coroutine that captures: GCC 12
// can double-free a capturing lambda that shares a full expression with co_await.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wendro {

namespace asio = boost::asio;

// Told about a task that ended with an exception other than its own cancellation. Runs on
// the task's executor.
using TaskFailureHandler = std::function<void(std::string_view name, std::exception_ptr error)>;

// Logs one ERROR line (area "runtime"; the error text is private); the default TaskFailureHandler.
void reportTaskFailure(std::string_view name, std::exception_ptr error);

// True for the error with which a cancelled asio wait ends.
bool isCancellation(std::exception_ptr error);

class TaskHandle {
public:
    // An empty handle: cancel() does nothing and finished() is true.
    TaskHandle() = default;

    // Asks the task to stop (terminal cancellation). Thread-safe; does nothing once the task
    // has finished. The task stops at its current or next cancellable wait.
    void cancel() const;
    // True once the coroutine has returned or thrown. Thread-safe.
    bool finished() const;
    const std::string& name() const;

    struct State;

private:
    friend TaskHandle spawnTask(const asio::any_io_executor&, std::string, asio::awaitable<void>, TaskFailureHandler);
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// Starts `task` on `executor`. A failure is reported to `onFailure` (reportTaskFailure when
// empty); cancellation is not a failure. Dropping the handle does not stop the task.
TaskHandle spawnTask(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> task,
                     TaskFailureHandler onFailure = {});

}  // namespace wendro
