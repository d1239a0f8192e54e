#pragma once

// Runs blocking file-system work off the coroutines that serve the phone: a blocking pool with a
// time limit per call and a cap on jobs in flight, so a hung disk can neither block the service
// nor pile up threads. A job that loses to the time limit or the caller's cancellation runs on
// and keeps its place until it really ends; its result is dropped.

#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace wendro {

class WorkspaceBlockingExecutor {
public:
    // A worker that finds no job for `workerIdle` ends.
    WorkspaceBlockingExecutor(Clock::Duration timeout, std::int64_t maxInFlight, Clock& clock,
                              std::chrono::milliseconds workerIdle = std::chrono::seconds(10))
        : pool_(
              BlockingPool::Limits{.jobsInFlight = maxInFlight, .deadline = timeout, .clock = &clock, .idleEnd = workerIdle}) {}

    WorkspaceBlockingExecutor(const WorkspaceBlockingExecutor&) = delete;
    WorkspaceBlockingExecutor& operator=(const WorkspaceBlockingExecutor&) = delete;

    // The job's value or its exception; WorkspaceFailure timeout "busy" when `maxInFlight` jobs run,
    // timeout without detail when the job takes longer than the limit; operation_aborted when the
    // caller is cancelled. Build the job in its own statement (a GCC 12 trap with co_await).
    template <class Job>
    asio::awaitable<std::invoke_result_t<Job&>> run(Job job) {
        try {
            co_return co_await pool_.run(std::move(job));
        } catch (const BlockingPool::Busy&) {
            throw WorkspaceFailure(WorkspaceFailure::Code::timeout, "busy");
        } catch (const BlockingPool::DeadlinePassed&) {
            throw WorkspaceFailure(WorkspaceFailure::Code::timeout);
        }
    }

    std::int64_t running() const { return pool_.running(); }

    // Workers serving jobs or waiting for one (not those that ended for want of work).
    std::size_t workers() const { return pool_.threads(); }

private:
    BlockingPool pool_;
};

}  // namespace wendro
