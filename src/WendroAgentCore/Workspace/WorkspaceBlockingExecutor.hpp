#pragma once

// Runs blocking file-system work off the coroutines that serve the phone, with a time limit per
// call and a cap on jobs in flight, so a hung disk can neither block the service nor pile up
// threads. A job that loses to the time limit or the caller's cancellation runs on and keeps its
// place until it really ends; its result is dropped.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroProtocol/WorkspaceRequest.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

namespace wendro {

class WorkspaceBlockingExecutor {
public:
    WorkspaceBlockingExecutor(Clock::Duration timeout, std::int64_t maxInFlight, Clock& clock = systemClock())
        : timeout_(timeout), maxInFlight_(maxInFlight), clock_(clock),
          state_(std::make_shared<State>()) {}

    // Waits a little for jobs that are finishing; one still hung on the disk after that is left
    // to run on (its result goes nowhere).
    ~WorkspaceBlockingExecutor() {
        std::unique_lock lock(state_->mutex);
        state_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return state_->running == 0; });
    }

    WorkspaceBlockingExecutor(const WorkspaceBlockingExecutor&) = delete;
    WorkspaceBlockingExecutor& operator=(const WorkspaceBlockingExecutor&) = delete;

    // The job's value or its exception; WorkspaceFailure timeout "busy" when `maxInFlight` jobs run,
    // timeout without detail when the job takes longer than the limit; operation_aborted when the
    // caller is cancelled. Build the job in its own statement (a GCC 12 trap with co_await).
    template <class Job>
    asio::awaitable<std::invoke_result_t<Job&>> run(Job job) {
        using R = std::invoke_result_t<Job&>;
        using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        using Outcome = std::variant<Value, std::exception_ptr>;
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->running >= maxInFlight_) throw WorkspaceFailure(WorkspaceFailure::Code::timeout, "busy");
            ++state_->running;
        }
        auto box = std::make_shared<Channel<Outcome>>(1);
        auto work = [state = state_, box, job = std::move(job)]() mutable {
            Outcome outcome;
            {
                // The job's captures go here, on this thread, before the caller can resume.
                auto owned = std::move(job);
                try {
                    if constexpr (std::is_void_v<R>) {
                        owned();
                        outcome.template emplace<0>();
                    } else {
                        outcome.template emplace<0>(owned());
                    }
                } catch (...) {
                    outcome.template emplace<1>(std::current_exception());
                }
            }
            box->send(std::move(outcome));
            box.reset();
            // Only now, with no executor reference left on this thread, does the job give up its
            // place: the destructor waits for that, so the caller's executor can be torn down after.
            std::lock_guard lock(state->mutex);
            --state->running;
            state->idle.notify_all();
        };
        // A thread of its own per job (at most maxInFlight at once): a job that outlives its caller,
        // or the executor, holds nothing that must be torn down on its own thread.
        std::thread(std::move(work)).detach();
        auto received = co_await withTimeout(box->receive(), timeout_, clock_);
        if (!received) throw WorkspaceFailure(WorkspaceFailure::Code::timeout);
        Outcome outcome = std::move(**received);
        if (auto* error = std::get_if<1>(&outcome)) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(outcome));
    }

    std::int64_t running() const {
        std::lock_guard lock(state_->mutex);
        return state_->running;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::int64_t running = 0;
    };

    const Clock::Duration timeout_;
    const std::int64_t maxInFlight_;
    Clock& clock_;
    std::shared_ptr<State> state_;
};

}  // namespace wendro
