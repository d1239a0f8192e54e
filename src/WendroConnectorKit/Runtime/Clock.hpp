#pragma once

// Time as the rest of the system sees it. Everything that waits for a back-off, a
// window or a time limit goes through a `Clock`, so tests drive time with a
// `ManualClock` instead of sleeping.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace wendro {

namespace asio = boost::asio;

class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // Wall-clock time, for timestamps that are stored or shown.
    virtual WallTime now() const = 0;
    // Monotonic time, for measuring intervals and deadlines.
    virtual SteadyTime steadyNow() const = 0;

    // Suspends the calling coroutine until steadyNow() reaches `deadline` (at once when it
    // already has). Cancelling the coroutine ends the wait with a
    // boost::system::system_error carrying asio::error::operation_aborted.
    virtual asio::awaitable<void> sleepUntil(SteadyTime deadline) = 0;

    // sleepUntil(steadyNow() + duration); a negative duration does not wait.
    asio::awaitable<void> sleepFor(Duration duration);
};

// The operating system's clocks, with asio::steady_timer on the waiting coroutine's executor.
class SystemClock final : public Clock {
public:
    WallTime now() const override;
    SteadyTime steadyNow() const override;
    asio::awaitable<void> sleepUntil(SteadyTime deadline) override;
};

// The process-wide system clock, the default wherever a clock is optional.
Clock& systemClock();

// A clock that moves only when told to. Sleepers wake when advance() passes their deadline;
// their coroutines resume on their own executors (run or poll those afterwards). Thread-safe.
// Destroy it before the executors of coroutines that still sleep on it; pending sleeps are
// then abandoned.
class ManualClock final : public Clock {
public:
    // Starts at a fixed, arbitrary instant so tests are reproducible.
    ManualClock();
    ManualClock(WallTime wallStart, SteadyTime steadyStart);
    ~ManualClock() override;

    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    WallTime now() const override;
    SteadyTime steadyNow() const override;
    asio::awaitable<void> sleepUntil(SteadyTime deadline) override;

    // Moves both clocks forward and wakes every sleeper whose deadline is reached.
    void advance(Duration duration);
    // Moves the steady clock to the earliest pending deadline (if any) and wakes its sleepers.
    // Returns false when nobody sleeps.
    bool advanceToNextDeadline();
    // Sets the wall clock alone (a clock jump); the steady clock and sleepers are untouched.
    void setNow(WallTime wallTime);

    // How many coroutines are sleeping on this clock right now.
    std::size_t sleeperCount() const;
    std::optional<SteadyTime> nextDeadline() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wendro
