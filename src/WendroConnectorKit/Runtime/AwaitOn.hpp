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

#include "WendroConnectorKit/Runtime/HandOff.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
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

template <class Handler, class... Values>
struct ResumeCaller {
    Handler handler;
    std::exception_ptr error;
    std::tuple<Values...> values;

    void operator()() {
        // The caller's cancellation handler may not outlive the wait it belongs to.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::apply([this](auto&... v) { std::move(handler)(error, std::move(v)...); }, values);
    }
};

template <class Handler, class... Values>
void resumeCaller(const ContextPresence& caller, Handler handler, std::exception_ptr error, Values&&... values) {
    using Resume = ResumeCaller<Handler, std::decay_t<Values>...>;
    Resume resume{std::move(handler), error, {std::forward<Values>(values)...}};
    // Even a copy of the caller's executor touches its context, so it is taken only while that
    // context is known to live. The body's thread holds nothing of it once the caller resumes.
    caller.handOff(
        std::move(resume), [](const Resume& r) { return asio::get_associated_executor(r.handler); }, true);
}

// The body's completion holds the caller's handler only until it hands it over: co_spawn keeps
// work on the completion's executor until its very end, on the body's thread, so a completion
// that were the caller's own handler would keep the caller's executor there after the caller has
// resumed (and perhaps after its context has gone).
template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> runPlainCall(Body body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        body();
        co_return;
    } else {
        co_return body();
    }
}

template <class T, class Executor>
asio::awaitable<T> awaitOnForwarding(Executor executor, asio::awaitable<T> body, bool forwardCancellation) {
    using Signature = typename detail::AwaitOnSignature<T>::type;
    auto initiation = [executor, forwardCancellation](auto handler, asio::awaitable<T> work) {
        auto link = std::make_shared<detail::CrossExecutorLink>();
        auto caller = ContextPresence::of(asio::get_associated_executor(handler));
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (forwardCancellation && slot.is_connected()) {
            slot.assign([executor, link](asio::cancellation_type type) {
                asio::dispatch(executor, [link, type] {
                    if (!link->done) link->signal.emit(type);
                });
            });
        }
        auto completion = [link, caller = std::move(caller), handler = std::move(handler)](std::exception_ptr error,
                                                                                           auto&&... values) mutable {
            link->done = true;
            detail::resumeCaller(caller, std::move(handler), error, std::forward<decltype(values)>(values)...);
        };
        if (forwardCancellation)
            asio::co_spawn(executor, std::move(work), asio::bind_cancellation_slot(link->signal.slot(), std::move(completion)));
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

// A plain call run on `executor`, as awaitOnIgnoringCancellation runs a coroutine. Name the body
// first (g++ 12 mishandles a capturing lambda built in the co_await's own expression):
//     auto body = [store, id] { return store->task(id); };
//     auto task = co_await callOn(executor, std::move(body));
template <class Executor, class Body>
asio::awaitable<std::invoke_result_t<Body&>> callOn(Executor executor, Body body) {
    return awaitOnIgnoringCancellation(std::move(executor), detail::runPlainCall(std::move(body)));
}

}  // namespace wendro
