#include "WendroAgentCore/Previews/PreviewTask.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace wendro {

namespace {

boost::asio::awaitable<void> runThenSignal(boost::asio::awaitable<void> body, std::shared_ptr<OneShotContinuation<void>> done) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    done->resumeReturning();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

PreviewTask PreviewTask::spawn(const boost::asio::any_io_executor& executor, std::string name,
                               boost::asio::awaitable<void> body) {
    PreviewTask task;
    task.done_ = OneShotContinuation<void>::create();
    task.handle_ = spawnTask(executor, std::move(name), runThenSignal(std::move(body), task.done_));
    return task;
}

boost::asio::awaitable<void> PreviewTask::join() const {
    if (!done_) co_return;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        TaskHandle handle = handle_;
        slot.assign([handle](boost::asio::cancellation_type) { handle.cancel(); });
    }
    auto done = done_;
    co_await done->value();
    if (slot.is_connected()) slot.clear();
}

}  // namespace wendro
