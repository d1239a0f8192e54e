#pragma once

// Threads for blocking work (file walks, git, SQLite reads), off the main context.
//
//     auto job = [path] { return readWholeFile(path); };
//     std::string text = co_await pool.run(std::move(job));
//
// run() executes the job on a pool thread and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by the job is rethrown there. Build the job
// in its own statement (GCC 12 can double-free a capturing lambda that shares a full
// expression with co_await). A started job is not interrupted by cancellation: the caller
// waits for it, so the job may safely refer to the caller's locals.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "WendroConnectorKit/Runtime/AwaitOn.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace wendro {

namespace asio = boost::asio;

namespace detail {

template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> runBlockingJob(Job job) {
    if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
        job();
        co_return;
    } else {
        co_return job();
    }
}

} // namespace detail

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    // Waits for the queued jobs and joins the threads.
    ~BlockingPool();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    template <class Job>
    asio::awaitable<std::invoke_result_t<Job&>> run(Job job) {
        return awaitOnIgnoringCancellation(pool_.get_executor(), detail::runBlockingJob(std::move(job)));
    }

    // Waits for the queued jobs; afterwards the pool runs nothing new.
    void join();

private:
    asio::thread_pool pool_;
};

// The job on the pool, or right here when there is none (a reader or host built without one).
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> runBlocking(BlockingPool* pool, Job job) {
    if (pool) return pool->run(std::move(job));
    return detail::runBlockingJob(std::move(job));
}

} // namespace wendro
