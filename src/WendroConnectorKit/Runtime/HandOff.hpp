#pragma once

// Handing work to an executor from another thread, so that this thread holds nothing of that
// executor once the work runs: a strand keeps its context's service, and the work (a resumed
// caller) may destroy that context at once. Work reached before this thread has let go waits one
// more turn on its own executor.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace wendro {

namespace detail {

struct HandOffState {
    std::atomic<bool> released{false};
    std::thread::id from = std::this_thread::get_id();
};

template <class Executor, class Function>
struct HandedOff {
    std::shared_ptr<HandOffState> state;
    Executor executor;
    Function function;

    void operator()() {
        if (state->from != std::this_thread::get_id() && !state->released.load(std::memory_order_acquire)) {
            Executor again = executor;
            boost::asio::post(again, std::move(*this));
            return;
        }
        std::move(function)();
    }
};

}  // namespace detail

// Runs `function` on `executor`: posted, or at once when `mayRunHere` and this thread may run
// work of `executor` now.
template <class Executor, class Function>
void handOff(Executor executor, Function function, bool mayRunHere = false) {
    auto state = std::make_shared<detail::HandOffState>();
    {
        Executor target = executor;
        detail::HandedOff<Executor, Function> work{state, std::move(executor), std::move(function)};
        if (mayRunHere) boost::asio::dispatch(target, std::move(work));
        else boost::asio::post(target, std::move(work));
    }
    state->released.store(true, std::memory_order_release);
}

}  // namespace wendro
