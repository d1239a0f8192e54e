#include "WendroConnectorKit/Runtime/Transition.hpp"

#include "WendroConnectorKit/Runtime/Completion.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace wendro {

struct Transition::State {
    bool done = false;
    std::vector<PendingCompletion<void()>> waiters;

    void finish() {
        done = true;
        auto pending = std::move(waiters);
        waiters.clear();
        for (auto& waiter : pending) std::move(waiter).completeLater();
    }
};

namespace {

// Marks the state done however the work ends (a failure is reported by spawnTask). No RAII guard
// in the frame: GCC 12 can destroy such a local twice in a coroutine.
asio::awaitable<void> runTransition(std::shared_ptr<Transition::State> state, asio::awaitable<void> work) {
    try {
        co_await std::move(work);
    } catch (...) {
        state->finish();
        throw;
    }
    state->finish();
}

}  // namespace

Transition Transition::spawn(const asio::any_io_executor& executor, std::string name, asio::awaitable<void> work) {
    Transition transition;
    transition.state_ = std::make_shared<State>();
    spawnTask(executor, std::move(name), runTransition(transition.state_, std::move(work)));
    return transition;
}

bool Transition::finished() const { return !state_ || state_->done; }

asio::awaitable<void> Transition::wait() const {
    if (finished()) co_return;
    // The state travels as an argument: a capturing lambda beside co_await is freed twice by GCC 12.
    std::shared_ptr<State> state = state_;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [](auto handler, std::shared_ptr<State> waited) {
            waited->waiters.push_back(PendingCompletion<void()>::from(std::move(handler)));
        },
        asio::use_awaitable, state);
}

}  // namespace wendro
