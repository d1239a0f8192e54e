#pragma once

// Driving an io_context from the test thread: run a coroutine to its end, run handlers until a
// condition holds or until nothing is left to run. Each re-checks after every handler, so nothing
// sleeps blindly.

#include "Support/WaitUntil.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace wendro::testsupport {

// Runs handlers on `io` until `done()` holds; false when `limit` passes first. Work that other
// threads post (a blocking pool, a peer's reader) counts: the context waits for it.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::steady_clock::duration limit = defaultLimit) {
    auto guard = boost::asio::make_work_guard(io);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (io.stopped()) io.restart();
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return true;
}

// Runs handlers until `io` has nothing left to do: no handler, timer or operation outstanding,
// including completions that other threads still owe it. False when `limit` passes first.
inline bool runUntilIdle(boost::asio::io_context& io, std::chrono::steady_clock::duration limit = defaultLimit) {
    io.restart();
    io.run_for(limit);
    return io.stopped();
}

// Runs what is ready now, without waiting for anything.
inline void settle(boost::asio::io_context& io) {
    io.restart();
    while (io.poll() > 0) {
    }
    io.restart();
}

// Runs `work` on `io` to its end and returns its value, rethrowing its exception.
template <class T>
T runAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work,
               std::chrono::steady_clock::duration limit = defaultLimit) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, auto... value) {
        error = e;
        if constexpr (std::is_void_v<T>) result = true;
        else if (!e) result.emplace(std::move(value)...);
    });
    if (!runUntil(
            io, [&] { return result.has_value() || error != nullptr; }, limit))
        throw std::runtime_error("the coroutine did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace wendro::testsupport
