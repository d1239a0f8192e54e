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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace wendro {

class WorkspaceBlockingExecutor {
public:
    // A worker that finds no job for `workerIdle` ends.
    WorkspaceBlockingExecutor(Clock::Duration timeout, std::int64_t maxInFlight, Clock& clock,
                              std::chrono::milliseconds workerIdle = std::chrono::seconds(10))
        : timeout_(timeout), maxInFlight_(maxInFlight), clock_(clock),
          state_(std::make_shared<State>()) {
        state_->workerIdle = workerIdle;
    }

    // Waits a little for jobs that are finishing; one still hung on the disk after that is left
    // to run on (its result goes nowhere). Idle workers end with it, and it waits until their
    // threads are gone, so none is still tearing itself down when the process ends.
    ~WorkspaceBlockingExecutor() {
        std::vector<std::thread> workers, ended;
        bool hung = false;
        {
            std::unique_lock lock(state_->mutex);
            state_->idle.wait_for(lock, std::chrono::seconds(1), [&] { return state_->active == 0; });
            state_->retired = true;
            state_->wake.notify_all();
            workers = std::move(state_->workers);
            ended = std::move(state_->ended);
            hung = state_->active > 0;
        }
        for (auto& worker : ended) worker.join();
        for (auto& worker : workers) {
            // The one thread left to itself: a job hung on a dead disk cannot be interrupted, and
            // the owner's end must not hang with it. It holds only the shared state.
            if (hung) worker.detach();
            else worker.join();
        }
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
        auto box = std::make_shared<Channel<Outcome>>(1);
        auto work = [box, job = std::move(job), state = state_]() mutable {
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
            {
                // The caller may submit its next job as soon as it has this one's result: the place
                // is free before, and this worker counts as coming back, so that job waits for it
                // instead of a new thread.
                std::lock_guard lock(state->mutex);
                --state->running;
                ++state->finishing;
            }
            box->send(std::move(outcome));
            box.reset();
        };
        {
            std::lock_guard lock(state_->mutex);
            if (state_->running >= maxInFlight_) throw WorkspaceFailure(WorkspaceFailure::Code::timeout, "busy");
            ++state_->running;
            ++state_->active;
            // Shared, so a job that captures what cannot be copied still fits a std::function.
            state_->jobs.emplace_back([work = std::make_shared<decltype(work)>(std::move(work))] { (*work)(); });
            if (state_->idleWorkers + state_->finishing >= state_->jobs.size()) {
                state_->wake.notify_one();
            } else {
                // A worker per job in flight at most (so at most maxInFlight): one hung on the disk
                // keeps its thread, the others stay free.
                state_->workers.emplace_back(worker, state_);
            }
        }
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

    // Workers serving jobs or waiting for one (not those that ended for want of work).
    std::size_t workers() const {
        std::lock_guard lock(state_->mutex);
        return state_->workers.size();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::condition_variable wake;
        std::int64_t running = 0;  // places taken: a job holds one until its work has ended
        std::int64_t active = 0;   // jobs whose worker has not let go of them yet
        std::deque<std::function<void()>> jobs;
        std::size_t idleWorkers = 0;
        std::size_t finishing = 0;  // workers whose job has handed over its result, not yet looking again
        std::vector<std::thread> workers;  // joined by the executor's end
        std::vector<std::thread> ended;    // left for want of work: joined by the next worker, or the end
        std::chrono::milliseconds workerIdle{0};
        bool retired = false;  // the executor is gone: idle workers end
    };

    // Runs jobs one after another; ends when it found no job for a while or the executor is gone.
    // It holds only the shared state, so a job that outlives its caller, or the executor, holds
    // nothing that must be torn down on its thread.
    static void worker(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        // Those that ended before have let go of the lock for good: joined here, off the callers.
        if (!state->ended.empty()) {
            auto ended = std::move(state->ended);
            state->ended.clear();
            lock.unlock();
            for (auto& thread : ended) thread.join();
            lock.lock();
        }
        for (;;) {
            if (state->jobs.empty()) {
                ++state->idleWorkers;
                const bool woken = state->wake.wait_for(lock, state->workerIdle,
                                                        [&] { return !state->jobs.empty() || state->retired; });
                --state->idleWorkers;
                if (!woken) {
                    // Ending while the executor lives on: the next worker or the executor's end joins it.
                    auto& all = state->workers;
                    auto self = std::find_if(all.begin(), all.end(), [](const std::thread& t) {
                        return t.get_id() == std::this_thread::get_id();
                    });
                    if (self != all.end()) {
                        state->ended.push_back(std::move(*self));
                        all.erase(self);
                    }
                    return;
                }
                if (state->jobs.empty()) return;
            }
            auto job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            // Only now, with nothing of the caller's left in the job (its result handed over), does
            // the destructor stop waiting for it, so the caller's context can be torn down after.
            --state->active;
            --state->finishing;
            state->idle.notify_all();
        }
    }

    const Clock::Duration timeout_;
    const std::int64_t maxInFlight_;
    Clock& clock_;
    std::shared_ptr<State> state_;
};

}  // namespace wendro
