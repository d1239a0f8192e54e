#include "WendroConnectorKit/Runtime/Clock.hpp"

#include "WendroConnectorKit/Runtime/Completion.hpp"
#include "WendroConnectorKit/Runtime/TimerRearm.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace wendro {

namespace {

using SleepHandler = PendingCompletion<void(boost::system::error_code)>;

Clock::SteadyTime saturatingAdd(Clock::SteadyTime base, Clock::Duration duration) {
    if (duration <= Clock::Duration::zero()) {
        return base;
    }
    if (duration > Clock::SteadyTime::max() - base) {
        return Clock::SteadyTime::max();
    }
    return base + duration;
}

}  // namespace

asio::awaitable<void> Clock::sleepFor(Duration duration) { return sleepUntil(saturatingAdd(steadyNow(), duration)); }

Clock::WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

Clock::SteadyTime SystemClock::steadyNow() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleepUntil(SteadyTime deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // A sleep cut short (the loser of a time limit) would still wake the thread at its deadline.
        if (e.code() == asio::error::operation_aborted) rearmReactorTimer(timer.get_executor());
        throw;
    }
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

struct ManualClock::State {
    struct Sleeper {
        SteadyTime deadline;
        SleepHandler handler;
    };

    mutable std::mutex mutex;
    WallTime wall;
    SteadyTime steady;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, Sleeper> sleepers;

    // Takes the sleepers that are due, earliest deadline first (ties in arrival order).
    std::vector<SleepHandler> takeDueLocked() {
        std::vector<std::pair<std::pair<SteadyTime, std::uint64_t>, SleepHandler>> due;
        for (auto it = sleepers.begin(); it != sleepers.end();) {
            if (it->second.deadline <= steady) {
                due.emplace_back(std::pair{it->second.deadline, it->first}, std::move(it->second.handler));
                it = sleepers.erase(it);
            } else {
                ++it;
            }
        }
        std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<SleepHandler> handlers;
        handlers.reserve(due.size());
        for (auto& entry : due) {
            handlers.push_back(std::move(entry.second));
        }
        return handlers;
    }

    void cancel(std::uint64_t id) {
        SleepHandler handler;
        {
            std::lock_guard lock(mutex);
            auto it = sleepers.find(id);
            if (it == sleepers.end()) {
                return;
            }
            handler = std::move(it->second.handler);
            sleepers.erase(it);
        }
        std::move(handler).completeLater(boost::system::error_code(asio::error::operation_aborted));
    }
};

namespace {

void registerSleeper(const std::shared_ptr<ManualClock::State>& state, Clock::SteadyTime deadline, SleepHandler handler) {
    std::unique_lock lock(state->mutex);
    if (deadline <= state->steady) {
        lock.unlock();
        std::move(handler).completeLater(boost::system::error_code{});
        return;
    }
    const auto id = ++state->nextId;
    // The slot is armed before the sleeper becomes visible to advance(): once it is visible,
    // another thread may complete it and the coroutine may move on to its next operation.
    auto slot = asio::get_associated_cancellation_slot(handler.handler);
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<ManualClock::State>(state), id](asio::cancellation_type) {
            if (auto strong = weak.lock()) {
                strong->cancel(id);
            }
        });
    }
    state->sleepers.emplace(id, ManualClock::State::Sleeper{deadline, std::move(handler)});
}

void wake(std::vector<SleepHandler> handlers) {
    for (auto& handler : handlers) {
        std::move(handler).completeLater(boost::system::error_code{});
    }
}

}  // namespace

ManualClock::ManualClock() : ManualClock(WallTime{std::chrono::seconds{1767225600}}, SteadyTime{std::chrono::hours{1}}) {}

ManualClock::ManualClock(WallTime wallStart, SteadyTime steadyStart) : state_(std::make_shared<State>()) {
    state_->wall = wallStart;
    state_->steady = steadyStart;
}

ManualClock::~ManualClock() {
    // Abandoned sleeps are destroyed outside the lock: destroying a coroutine may run code
    // that calls back into this clock.
    std::map<std::uint64_t, State::Sleeper> abandoned;
    {
        std::lock_guard lock(state_->mutex);
        abandoned.swap(state_->sleepers);
    }
}

Clock::WallTime ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

Clock::SteadyTime ManualClock::steadyNow() const {
    std::lock_guard lock(state_->mutex);
    return state_->steady;
}

asio::awaitable<void> ManualClock::sleepUntil(SteadyTime deadline) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [state = state_, deadline](auto handler) { registerSleeper(state, deadline, SleepHandler::from(std::move(handler))); },
        asio::use_awaitable);
}

void ManualClock::advance(Duration duration) {
    std::vector<SleepHandler> due;
    {
        std::lock_guard lock(state_->mutex);
        if (duration > Duration::zero()) {
            state_->wall += std::chrono::duration_cast<WallTime::duration>(duration);
            state_->steady = saturatingAdd(state_->steady, duration);
        }
        due = state_->takeDueLocked();
    }
    wake(std::move(due));
}

bool ManualClock::advanceToNextDeadline() {
    std::vector<SleepHandler> due;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sleepers.empty()) {
            return false;
        }
        auto earliest = state_->sleepers.begin()->second.deadline;
        for (const auto& [id, sleeper] : state_->sleepers) {
            earliest = std::min(earliest, sleeper.deadline);
        }
        if (earliest > state_->steady) {
            state_->wall += std::chrono::duration_cast<WallTime::duration>(earliest - state_->steady);
            state_->steady = earliest;
        }
        due = state_->takeDueLocked();
    }
    wake(std::move(due));
    return true;
}

void ManualClock::setNow(WallTime wallTime) {
    std::lock_guard lock(state_->mutex);
    state_->wall = wallTime;
}

std::size_t ManualClock::sleeperCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

std::optional<Clock::SteadyTime> ManualClock::nextDeadline() const {
    std::lock_guard lock(state_->mutex);
    std::optional<SteadyTime> earliest;
    for (const auto& [id, sleeper] : state_->sleepers) {
        if (!earliest || sleeper.deadline < *earliest) {
            earliest = sleeper.deadline;
        }
    }
    return earliest;
}

}  // namespace wendro
