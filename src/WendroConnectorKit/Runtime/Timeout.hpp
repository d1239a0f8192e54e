#pragma once

// Time limits for awaitables.
//
//     std::optional<Reply> reply = co_await withTimeout(peer.request(call), 8s);
//     Reply reply = co_await withTimeoutOrThrow(peer.request(call), 8s);   // TimeoutError
//
// The operation and the timer race on the caller's executor; the loser is cancelled and
// awaited, so an operation that ignores cancellation delays the time-out until it ends. A
// result that is ready is never thrown away: an operation that finished wins even when the
// timer fired as well. An operation's own exception is rethrown as it is.
//
// A one-shot cannot be cancelled, so its deadline completes it instead:
//
//     auto expire = [box] { box->resumeThrowing(TimeoutError()); };
//     Reply reply = co_await valueWithin(box, secondsAsDuration(limit), clock, std::move(expire));
//
// Where the time bounds work done before the wait (sending the request), start the deadline first
// and stop it once the outcome is in:
//
//     startDeadline(strand, stop, clock, limit, std::move(expire));
//     co_await send(request);
//     Reply reply = co_await box->value();
//     stop->emit(asio::cancellation_type::terminal);

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace wendro {

class TimeoutError : public std::runtime_error {
public:
    TimeoutError() : std::runtime_error("operation timed out") {}
};

// std::optional<T>, or bool (true: completed in time) for a void operation.
template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> captureResult(asio::awaitable<T> operation) {
    co_return std::optional<T>(co_await std::move(operation));
}

inline asio::awaitable<bool> captureResult(asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
}

}  // namespace detail

template <class T>
asio::awaitable<TimeoutResult<T>> withTimeout(asio::awaitable<T> operation, Clock::Duration limit, Clock& clock) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, operationError, result, timerError] = co_await asio::experimental::make_parallel_group(
                                                           asio::co_spawn(executor, detail::captureResult(std::move(operation)),
                                                                          asio::deferred),
                                                           asio::co_spawn(executor, clock.sleepFor(limit), asio::deferred))
                                                           .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!operationError) {
        // A structured binding is not moved from on its own, and the result may be move-only.
        co_return std::move(result);
    }
    if (order[0] == 1 && !timerError) {
        co_return TimeoutResult<T>{};
    }
    std::rethrow_exception(order[0] == 0 ? operationError : timerError);
}

template <class T>
asio::awaitable<T> withTimeoutOrThrow(asio::awaitable<T> operation, Clock::Duration limit, Clock& clock) {
    auto outcome = co_await withTimeout(std::move(operation), limit, clock);
    if (!outcome) {
        throw TimeoutError();
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*outcome);
    }
}

// Seconds as a timer's duration, clamped to [0, 1e9] (so NaN, negative and huge limits stay sane).
inline std::chrono::steady_clock::duration secondsAsDuration(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    seconds = std::min(seconds, 1e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

namespace detail {

template <class Expire>
asio::awaitable<void> expireAfter(Clock* clock, Clock::Duration limit, Expire expire,
                                  std::shared_ptr<asio::cancellation_signal> /* bound to this wait */) {
    try {
        co_await clock->sleepFor(limit);
    } catch (...) {
        co_return;  // stopped: the outcome came first
    }
    expire();
}

}  // namespace detail

// Once `limit` has passed on `clock`, `expire()` runs on `executor` to complete a one-shot (with a
// fallback value or an error), unless `stop` was emitted first. Emit `stop` on `executor` only.
template <class Executor, class Expire>
void startDeadline(const Executor& executor, std::shared_ptr<asio::cancellation_signal> stop, Clock& clock,
                   Clock::Duration limit, Expire expire) {
    auto slot = stop->slot();
    asio::co_spawn(executor, detail::expireAfter(&clock, limit, std::move(expire), std::move(stop)),
                   asio::bind_cancellation_slot(slot, asio::detached));
}

// The one-shot's outcome; once `limit` has passed on `clock` without one, `expire()` runs on the
// waiter's executor to complete it (with a fallback value or an error). Whichever completes it
// first wins; the deadline ends with the wait.
template <class T, class Expire>
asio::awaitable<T> valueWithin(std::shared_ptr<OneShotContinuation<T>> box, Clock::Duration limit, Clock& clock,
                               Expire expire) {
    auto stop = std::make_shared<asio::cancellation_signal>();
    const auto executor = co_await asio::this_coro::executor;
    startDeadline(executor, stop, clock, limit, std::move(expire));
    std::exception_ptr failure;
    std::optional<typename OneShotContinuation<T>::Value> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await box->value();
            value.emplace();
        } else {
            value.emplace(co_await box->value());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stop->emit(asio::cancellation_type::terminal);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// valueWithin on the system clock.
template <class T, class Expire>
asio::awaitable<T> valueWithin(std::shared_ptr<OneShotContinuation<T>> box, std::chrono::steady_clock::duration limit,
                               Expire expire) {
    return valueWithin(std::move(box), limit, systemClock(), std::move(expire));
}

}  // namespace wendro
