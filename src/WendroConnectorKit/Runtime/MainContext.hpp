#pragma once

// The daemon's main queue: one asio::io_context run by the main thread. Host logic and the
// connectors run here; blocking work goes to a BlockingPool, stateful services are Actors.

#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <utility>

namespace wendro {

class MainContext {
public:
    MainContext();
    ~MainContext();

    MainContext(const MainContext&) = delete;
    MainContext& operator=(const MainContext&) = delete;

    asio::io_context& ioContext() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs handlers on the calling thread until stop(); idle time does not end it.
    void run();
    // Ends run() as soon as the current handler returns; pending work is abandoned. Thread-safe.
    void stop();
    bool stopped() const { return io_.stopped(); }
    // True on the thread that is running this context.
    bool isCurrentThread() { return io_.get_executor().running_in_this_thread(); }

    // Queues `function` to run on the main context. Thread-safe.
    template <class Function>
    void post(Function&& function) {
        asio::post(io_, std::forward<Function>(function));
    }

    // Starts a named coroutine on the main context; failures go to the failure handler.
    TaskHandle spawn(std::string name, asio::awaitable<void> task);
    // Replaces reportTaskFailure for tasks spawned from now on.
    void setTaskFailureHandler(TaskFailureHandler handler);

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive_;
    TaskFailureHandler onFailure_;
};

}  // namespace wendro
