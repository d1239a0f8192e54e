#pragma once

// Threads for blocking work (file walks, git, SQLite reads), off the main context.
//
//     auto job = [path] { return readWholeFile(path); };
//     std::string text = co_await pool.run(std::move(job));
//
// run() executes the job on a pool thread and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by the job is rethrown there. Build the job
// in its own statement (GCC 12 can double-free a capturing lambda that shares a full
// expression with co_await).
//
// A pool of a fixed size starts its threads at once and queues what finds them busy. A started
// job is not interrupted by cancellation: the caller waits for it, so the job may safely refer
// to the caller's locals.
//
// A pool with limits serves callers that must not hang with a hung disk: it starts a thread
// only when a job finds none free, lets one go that found no job for a while, refuses a call
// past its jobs in flight (Busy), and stops waiting for a job past the deadline
// (DeadlinePassed) or when the caller is cancelled (operation_aborted). Such a job runs on and
// keeps its place until it really ends; its result is dropped. Its job must own what it uses.

#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace wendro {

namespace asio = boost::asio;

class BlockingPool {
public:
    struct Limits {
        std::int64_t jobsInFlight = 1;  // each on a thread of its own: one hung on the disk keeps its thread
        Clock::Duration deadline{};
        Clock* clock = nullptr;
        std::chrono::milliseconds idleEnd{std::chrono::seconds(10)};
        // How long the pool's end waits for jobs in flight; a thread still in one then is let go.
        std::chrono::milliseconds endGrace{std::chrono::seconds(1)};
    };
    struct Busy : std::runtime_error {
        Busy() : std::runtime_error("blocking pool busy") {}
    };
    struct DeadlinePassed : std::runtime_error {
        DeadlinePassed() : std::runtime_error("blocking job past its deadline") {}
    };

    explicit BlockingPool(std::size_t threads);
    explicit BlockingPool(Limits limits);
    // A fixed pool waits for the queued jobs and joins the threads; a pool with limits waits as
    // long as its end grace allows.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // A fixed pool's threads.
    asio::thread_pool::executor_type executor() { return fixed_.value().get_executor(); }

    template <class Job>
    asio::awaitable<std::invoke_result_t<Job&>> run(Job job) {
        if (limited_) return runWithinLimits(std::move(job));
        return callOn(fixed_->get_executor(), std::move(job));
    }

    // Waits for the queued jobs (a pool with limits: as its end does); afterwards the pool runs
    // nothing new.
    void join();

    // A pool with limits: the places taken (a job holds one until its work has ended), and the
    // threads serving jobs or waiting for one (not those that ended for want of work).
    std::int64_t running() const;
    std::size_t threads() const;

    struct LimitedState;

private:
    template <class Job>
    asio::awaitable<std::invoke_result_t<Job&>> runWithinLimits(Job job) {
        using R = std::invoke_result_t<Job&>;
        using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        using Outcome = std::optional<std::variant<Value, std::exception_ptr>>;
        // Written on the pool thread before it signals the end; read only after that signal.
        auto outcome = std::make_shared<Outcome>();
        auto work = [outcome, job = std::move(job)]() mutable {
            // The job's captures go here, on this thread, before the caller can resume.
            auto owned = std::move(job);
            try {
                if constexpr (std::is_void_v<R>) {
                    owned();
                    outcome->emplace(std::in_place_index<0>);
                } else {
                    outcome->emplace(std::in_place_index<0>, owned());
                }
            } catch (...) {
                outcome->emplace(std::in_place_index<1>, std::current_exception());
            }
        };
        // Shared, so a job that captures what cannot be copied still fits a std::function.
        std::function<void()> erased = [shared = std::make_shared<decltype(work)>(std::move(work))] { (*shared)(); };
        co_await runLimited(std::move(erased));
        if (auto* error = std::get_if<1>(&**outcome)) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(**outcome));
    }

    // Returns once `work` has run; throws Busy, DeadlinePassed or operation_aborted instead.
    asio::awaitable<void> runLimited(std::function<void()> work);
    void endLimited();

    std::optional<asio::thread_pool> fixed_;
    std::optional<Limits> limits_;
    std::shared_ptr<LimitedState> limited_;
};

// The job on the pool, or right here when there is none (a reader or host built without one).
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> runBlocking(BlockingPool* pool, Job job) {
    if (pool) return pool->run(std::move(job));
    return detail::runPlainCall(std::move(job));
}

}  // namespace wendro
