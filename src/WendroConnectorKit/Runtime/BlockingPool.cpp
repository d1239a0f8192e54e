#include "WendroConnectorKit/Runtime/BlockingPool.hpp"

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace wendro {

struct BlockingPool::LimitedState {
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable wake;
    std::int64_t running = 0;  // places taken: a job holds one until its work has ended
    std::int64_t active = 0;   // jobs whose thread has not let go of them yet
    std::deque<std::function<void()>> jobs;
    std::size_t idleThreads = 0;
    std::size_t finishing = 0;         // threads whose job has handed over its result, not yet looking again
    std::vector<std::thread> threads;  // joined by the pool's end
    std::vector<std::thread> ended;    // left for want of work: joined by the next thread, or the end
    std::chrono::milliseconds idleEnd{0};
    bool retired = false;  // the pool is gone: idle threads end

    // Runs jobs one after another; ends when it found no job for a while or the pool is gone. It
    // holds only this state, so a job that outlives its caller, or the pool, holds nothing that
    // must be torn down on its thread.
    static void serve(std::shared_ptr<LimitedState> state) {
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
                ++state->idleThreads;
                const bool woken = state->wake.wait_for(lock, state->idleEnd,
                                                        [&] { return !state->jobs.empty() || state->retired; });
                --state->idleThreads;
                if (!woken) {
                    // Ending while the pool lives on: the next thread or the pool's end joins it.
                    auto& all = state->threads;
                    auto self = std::find_if(all.begin(), all.end(),
                                             [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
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
            // the pool's end stop waiting for it, so the caller's context can be torn down after.
            --state->active;
            --state->finishing;
            state->idle.notify_all();
        }
    }
};

BlockingPool::BlockingPool(std::size_t threads) : fixed_(std::in_place, threads) {}

BlockingPool::BlockingPool(Limits limits) : limits_(limits), limited_(std::make_shared<LimitedState>()) {
    limited_->idleEnd = limits.idleEnd;
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
    if (fixed_) fixed_->join();
    if (limited_) endLimited();
}

// Waits a little for jobs that are finishing; one still hung on the disk after that is left to
// run on (its result goes nowhere). Idle threads end with it, and it waits until they are gone,
// so none is still tearing itself down when the process ends.
void BlockingPool::endLimited() {
    auto& state = *limited_;
    std::vector<std::thread> threads, ended;
    bool hung = false;
    {
        std::unique_lock lock(state.mutex);
        if (state.retired) return;
        state.idle.wait_for(lock, limits_->endGrace, [&] { return state.active == 0; });
        state.retired = true;
        state.wake.notify_all();
        threads = std::move(state.threads);
        state.threads.clear();
        ended = std::move(state.ended);
        state.ended.clear();
        hung = state.active > 0;
    }
    for (auto& thread : ended) thread.join();
    for (auto& thread : threads) {
        // The one thread left to itself: a job hung on a dead disk cannot be interrupted, and the
        // owner's end must not hang with it. It holds only the shared state.
        if (hung) thread.detach();
        else thread.join();
    }
}

asio::awaitable<void> BlockingPool::runLimited(std::function<void()> work) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    auto box = std::make_shared<Channel<bool>>(1);
    auto job = [box, work = std::move(work), state = limited_]() mutable {
        work();
        {
            // The caller may submit its next job as soon as it has this one's result: the place is
            // free before, and this thread counts as coming back, so that job waits for it
            // instead of a new thread.
            std::lock_guard lock(state->mutex);
            --state->running;
            ++state->finishing;
        }
        box->send(true);
        box.reset();
    };
    {
        auto& state = *limited_;
        std::lock_guard lock(state.mutex);
        if (state.retired || state.running >= limits_->jobsInFlight) throw Busy();
        ++state.running;
        ++state.active;
        state.jobs.emplace_back(std::move(job));
        if (state.idleThreads + state.finishing >= state.jobs.size()) {
            state.wake.notify_one();
        } else {
            // A thread per job in flight at most: one hung on the disk keeps its thread, the
            // others stay free.
            state.threads.emplace_back(LimitedState::serve, limited_);
        }
    }
    auto received = co_await withTimeout(box->receive(), limits_->deadline, *limits_->clock);
    if (!received) throw DeadlinePassed();
}

std::int64_t BlockingPool::running() const {
    if (!limited_) return 0;
    std::lock_guard lock(limited_->mutex);
    return limited_->running;
}

std::size_t BlockingPool::threads() const {
    if (!limited_) return 0;
    std::lock_guard lock(limited_->mutex);
    return limited_->threads.size();
}

}  // namespace wendro
