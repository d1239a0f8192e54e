#pragma once

// The jobs an owner started and has not yet seen end, so that its end can await them.
//
//     jobs_.spawn(strand(), runPublish(...));                    // awaited by the end
//     jobs_.spawn(strand(), runTimer(...), JobGroup::stopAtEnd); // cancelled by the end, then awaited
//     JobGroup::Hold hold = jobs_.hold();                         // counts a child or thread until dropped
//     spawnTask(strand(), "name", jobs_.counted(loop()));         // a task with its own handle
//     ...
//     co_await jobs_.end();         // in the owner's end: once every job, timer and hold is gone
//
// While end() runs, stoppable jobs are cancelled as they start and counted tasks do not run;
// afterwards the group works as before, for an owner that can be started again.
// A job's exception ends it quietly, as asio::detached does. Thread-safe: jobs may run on any
// executor and holds may be dropped on any thread; allEnded() resumes on the caller's executor.
// The group may be destroyed before its jobs end: they keep its state alive.

#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace wendro {

class JobGroup {
    struct State;

public:
    enum End { awaitAtEnd, stopAtEnd };

    // One count while it lives. Move-only; an empty one counts nothing.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept : state_(std::move(other.state_)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Hold() { release(); }
        void release() {
            if (auto state = std::exchange(state_, nullptr)) state->leave();
        }

    private:
        friend class JobGroup;
        explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    JobGroup() : state_(std::make_shared<State>()) {}
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;

    template <class Executor>
    void spawn(const Executor& executor, boost::asio::awaitable<void> job, End end = awaitAtEnd) {
        auto entry = std::make_shared<Entry>(boost::asio::any_io_executor(executor));
        const std::uint64_t id = state_->enter(end == stopAtEnd ? entry : nullptr);
        auto done = [state = state_, id, entry](std::exception_ptr) { state->leave(id); };
        boost::asio::co_spawn(executor, std::move(job),
                              boost::asio::bind_cancellation_slot(entry->signal.slot(), std::move(done)));
        // An end that began before the slot was bound found nothing to cancel.
        if (end == stopAtEnd && state_->isEnding()) Entry::cancel(entry);
    }

    Hold hold() {
        state_->enter(nullptr);
        return Hold(state_);
    }

    // `job`, counted from now until it ends; it does not run at all while end() runs. For a task
    // started elsewhere (spawnTask) whose own handle cancels it.
    boost::asio::awaitable<void> counted(boost::asio::awaitable<void> job) {
        return runCounted(hold(), state_, std::move(job));
    }

    // Cancels the stopAtEnd jobs and returns once nothing the group counts is left.
    boost::asio::awaitable<void> end() {
        state_->stop();
        std::exception_ptr failure;
        try {
            co_await allEnded();
        } catch (...) {
            failure = std::current_exception();
        }
        state_->endStopped();
        if (failure) std::rethrow_exception(failure);
    }
    // True while end() runs.
    bool isEnding() const { return state_->isEnding(); }

    // Returns once nothing the group counts is left, cancelling nothing.
    boost::asio::awaitable<void> allEnded() {
        auto waiter = state_->waiter();
        if (waiter) co_await waiter->value();
    }

    std::size_t count() const { return state_->count(); }

private:
    static boost::asio::awaitable<void> runCounted([[maybe_unused]] Hold hold, std::shared_ptr<State> state,
                                                   boost::asio::awaitable<void> job) {
        if (!state->isEnding()) co_await std::move(job);
    }

    struct Entry {
        explicit Entry(boost::asio::any_io_executor executorValue) : executor(std::move(executorValue)) {}
        boost::asio::any_io_executor executor;
        // Emitted only on the job's executor: a cancellation signal is not thread-safe.
        boost::asio::cancellation_signal signal;
        static void cancel(const std::shared_ptr<Entry>& entry) {
            boost::asio::dispatch(entry->executor, [entry] { entry->signal.emit(boost::asio::cancellation_type::terminal); });
        }
    };

    struct State {
        mutable std::mutex mutex;
        std::size_t running = 0;
        std::uint64_t nextId = 0;
        int stopped = 0;  // ends in progress
        std::map<std::uint64_t, std::shared_ptr<Entry>> stoppable;
        std::vector<std::shared_ptr<OneShotContinuation<void>>> waiters;

        std::uint64_t enter(std::shared_ptr<Entry> entry) {
            std::lock_guard lock(mutex);
            ++running;
            const std::uint64_t id = ++nextId;
            if (entry) stoppable.emplace(id, std::move(entry));
            return id;
        }
        void leave(std::uint64_t id = 0) {
            std::vector<std::shared_ptr<OneShotContinuation<void>>> woken;
            {
                std::lock_guard lock(mutex);
                if (id) stoppable.erase(id);
                if (--running == 0) woken = std::exchange(waiters, {});
            }
            for (auto& waiter : woken) waiter->resumeReturning();
        }
        bool isEnding() const {
            std::lock_guard lock(mutex);
            return stopped > 0;
        }
        void endStopped() {
            std::lock_guard lock(mutex);
            --stopped;
        }
        std::size_t count() const {
            std::lock_guard lock(mutex);
            return running;
        }
        void stop() {
            std::vector<std::shared_ptr<Entry>> entries;
            {
                std::lock_guard lock(mutex);
                ++stopped;
                for (const auto& [id, entry] : stoppable) entries.push_back(entry);
            }
            for (auto& entry : entries) Entry::cancel(entry);
        }
        std::shared_ptr<OneShotContinuation<void>> waiter() {
            std::lock_guard lock(mutex);
            if (running == 0) return nullptr;
            auto waiter = OneShotContinuation<void>::create();
            waiters.push_back(waiter);
            return waiter;
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace wendro
