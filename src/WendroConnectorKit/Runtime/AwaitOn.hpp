#pragma once

// Awaiting a coroutine that runs on another executor.
//
//     Reply reply = co_await awaitOn(strand, handle(request));
//
// Plain `co_await co_spawn(other, body, use_awaitable)` is unsafe when the caller can be
// cancelled: Boost's co_spawn then posts a raw pointer to a cancellation signal onto `other`,
// and that signal is gone when the body finished first. awaitOn forwards the caller's
// cancellation through a signal that both sides own, emitted on the body's executor only (keep
// that executor serial: a strand or a one-thread context). awaitOnIgnoringCancellation lets no
// cancellation cross at all, for bodies that end by themselves or by an error (a closed
// connection, a blocking job).

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace wendro {

namespace asio = boost::asio;

namespace detail {

// Shared by the caller's cancellation handler and the body's completion; touched on the body's
// executor only.
struct CrossExecutorLink {
    asio::cancellation_signal signal;
    bool done = false;
};

template <class T>
struct AwaitOnSignature {
    using type = void(std::exception_ptr, T);
};
template <>
struct AwaitOnSignature<void> {
    using type = void(std::exception_ptr);
};

// Hands the caller's handler to its executor from the body's thread. That thread's copy of the
// caller's executor (a strand keeps its context's service) must be gone before the caller
// resumes: once resumed, the caller may destroy its context at once. So the caller, when it is
// reached before that, waits one more turn on its own executor.
struct Handoff {
    std::atomic<bool> released{false};
    std::thread::id from = std::this_thread::get_id();
};

template <class Handler, class... Values>
struct ResumeCaller {
    std::shared_ptr<Handoff> handoff;
    Handler handler;
    std::exception_ptr error;
    std::tuple<std::decay_t<Values>...> values;

    void operator()() {
        if (handoff && handoff->from != std::this_thread::get_id() &&
            !handoff->released.load(std::memory_order_acquire)) {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(*this));
            return;
        }
        // The caller's cancellation handler may not outlive the wait it belongs to.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::apply([&](auto&... value) { std::move(handler)(error, std::move(value)...); }, values);
    }
};

template <class Handler, class... Values>
void resumeCaller(Handler handler, std::exception_ptr error, Values&&... values) {
    auto handoff = std::make_shared<Handoff>();
    {
        auto executor = asio::get_associated_executor(handler);
        asio::dispatch(executor, ResumeCaller<Handler, Values...>{handoff, std::move(handler), error,
                                                                  {std::forward<Values>(values)...}});
    }
    handoff->released.store(true, std::memory_order_release);
}

// The body's completion holds the caller's handler only until it hands it over: co_spawn keeps
// work on the completion's executor until its very end, on the body's thread, so a completion
// that were the caller's own handler would keep the caller's executor there after the caller has
// resumed (and perhaps after its context has gone).
template <class T, class Executor>
asio::awaitable<T> awaitOnForwarding(Executor executor, asio::awaitable<T> body, bool forwardCancellation) {
    using Signature = typename detail::AwaitOnSignature<T>::type;
    auto initiation = [executor, forwardCancellation](auto handler, asio::awaitable<T> work) {
        auto link = std::make_shared<detail::CrossExecutorLink>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (forwardCancellation && slot.is_connected()) {
            slot.assign([executor, link](asio::cancellation_type type) {
                asio::dispatch(executor, [link, type] {
                    if (!link->done) link->signal.emit(type);
                });
            });
        }
        auto completion = [link, handler = std::move(handler)](std::exception_ptr error, auto&&... values) mutable {
            link->done = true;
            detail::resumeCaller(std::move(handler), error, std::forward<decltype(values)>(values)...);
        };
        if (forwardCancellation)
            asio::co_spawn(executor, std::move(work),
                           asio::bind_cancellation_slot(link->signal.slot(), std::move(completion)));
        else
            asio::co_spawn(executor, std::move(work),
                           asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(completion)));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiation), asio::use_awaitable,
                                                                          std::move(body));
}

}  // namespace detail

template <class T, class Executor>
asio::awaitable<T> awaitOn(Executor executor, asio::awaitable<T> body) {
    return detail::awaitOnForwarding(std::move(executor), std::move(body), true);
}

template <class T, class Executor>
asio::awaitable<T> awaitOnIgnoringCancellation(Executor executor, asio::awaitable<T> body) {
    return detail::awaitOnForwarding(std::move(executor), std::move(body), false);
}

}  // namespace wendro
