#include "WendroAgentCore/Previews/PreviewTask.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>

namespace wendro {

Clock::Duration previewSeconds(double seconds) {
    if (!(seconds > 0)) return Clock::Duration::zero();
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

// The end of the body, told to every joiner (a one-shot box serves one wait each).
struct PreviewTask::Done {
    std::mutex mutex;
    bool finished = false;
    std::vector<std::shared_ptr<OneShotContinuation<void>>> waiters;

    void finish() {
        std::vector<std::shared_ptr<OneShotContinuation<void>>> taken;
        {
            std::lock_guard lock(mutex);
            finished = true;
            taken.swap(waiters);
        }
        for (auto& box : taken) box->resumeReturning();
    }
    // None when the body has already ended.
    std::shared_ptr<OneShotContinuation<void>> waiter() {
        std::lock_guard lock(mutex);
        if (finished) return nullptr;
        waiters.push_back(OneShotContinuation<void>::create());
        return waiters.back();
    }
};

namespace {

boost::asio::awaitable<void> runThenSignal(boost::asio::awaitable<void> body, std::shared_ptr<PreviewTask::Done> done) {
    std::exception_ptr failure;
    try {
        co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    done->finish();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

PreviewTask PreviewTask::spawn(const boost::asio::any_io_executor& executor, std::string name,
                               boost::asio::awaitable<void> body) {
    PreviewTask task;
    task.done_ = std::make_shared<Done>();
    task.handle_ = spawnTask(executor, std::move(name), runThenSignal(std::move(body), task.done_));
    return task;
}

bool PreviewTask::finished() const {
    if (!done_) return true;
    std::lock_guard lock(done_->mutex);
    return done_->finished;
}

boost::asio::awaitable<void> PreviewTask::join() const {
    if (!done_) co_return;
    auto box = done_->waiter();
    if (!box) co_return;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        TaskHandle handle = handle_;
        slot.assign([handle](boost::asio::cancellation_type) { handle.cancel(); });
    }
    co_await box->value();
    if (slot.is_connected()) slot.clear();
}

}  // namespace wendro
