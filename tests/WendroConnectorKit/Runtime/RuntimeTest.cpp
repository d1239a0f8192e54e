#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/GenerationCounter.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroConnectorKit/Runtime/MainContext.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace wendro {
namespace {

// The outcome of a coroutine spawned with spawnCollecting().
template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
void spawnCollecting(asio::io_context& io, asio::awaitable<T> task, Outcome<T>& outcome) {
    asio::co_spawn(io, std::move(task), [&outcome](std::exception_ptr error, T value) {
        outcome.done = true;
        outcome.error = error;
        if (!error) {
            outcome.value = std::move(value);
        }
    });
}

using testsupport::settle;

std::string errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ---- Channel

asio::awaitable<std::vector<int>> drain(Channel<int>& channel) {
    std::vector<int> received;
    while (auto item = co_await channel.receive()) {
        received.push_back(*item);
    }
    co_return received;
}

TEST(ChannelTest, OverflowModes) {
    struct Case {
        ChannelOverflow overflow;
        std::vector<bool> accepted;
        std::vector<int> received;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {ChannelOverflow::dropOldest, {true, true, true, true, true}, {3, 4, 5}, 2},
        {ChannelOverflow::refuse, {true, true, true, false, false}, {1, 2, 3}, 0},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Channel<int> channel(3, c.overflow);
        std::vector<bool> accepted;
        for (int i = 1; i <= 5; ++i) {
            accepted.push_back(channel.send(i));
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(channel.size(), 3u);
        channel.close();
        EXPECT_FALSE(channel.send(6)) << "a closed channel refuses";
        Outcome<std::vector<int>> outcome;
        spawnCollecting(io, drain(channel), outcome);
        io.run();
        ASSERT_TRUE(outcome.done && !outcome.error);
        EXPECT_EQ(*outcome.value, c.received) << "queued items outlive close, then the end";
        EXPECT_EQ(channel.droppedCount(), c.dropped);
    }
}

TEST(ChannelTest, WaitingConsumerGetsItemsFromAnotherThreadInOrderAndEndsOnClose) {
    asio::io_context io;
    Channel<int> channel;
    Outcome<std::vector<int>> outcome;
    spawnCollecting(io, drain(channel), outcome);
    settle(io);
    ASSERT_FALSE(outcome.done);

    std::thread producer([&channel] {
        for (int i = 0; i < 2000; ++i) {
            channel.send(i);
        }
        channel.close();
    });
    io.run();
    producer.join();
    ASSERT_TRUE(outcome.done && !outcome.error);
    ASSERT_EQ(outcome.value->size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ((*outcome.value)[i], i);
    }
}

asio::awaitable<std::optional<int>> receiveOne(Channel<int>& channel) { co_return co_await channel.receive(); }

TEST(ChannelTest, CancelledReceiveLosesNothingAndSecondReceiverIsRefused) {
    asio::io_context io;
    Channel<int> channel(4, ChannelOverflow::refuse);

    Outcome<void*> cancelled;
    auto task = spawnTask(
        io.get_executor(), "receiver", [](Channel<int>& ch) -> asio::awaitable<void> { co_await ch.receive(); }(channel),
        [&cancelled](std::string_view, std::exception_ptr e) { cancelled.error = e; });
    settle(io);

    Outcome<std::optional<int>> second;
    spawnCollecting(io, receiveOne(channel), second);
    settle(io);
    ASSERT_TRUE(second.done);
    ASSERT_TRUE(second.error);
    try {
        std::rethrow_exception(second.error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::already_started);
    }

    task.cancel();
    settle(io);
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(cancelled.error) << "cancellation is not reported as a failure";

    EXPECT_TRUE(channel.send(7));
    Outcome<std::optional<int>> later;
    spawnCollecting(io, receiveOne(channel), later);
    settle(io);
    ASSERT_TRUE(later.done && !later.error);
    EXPECT_EQ(*later.value, std::optional<int>(7));
}

asio::awaitable<std::vector<int>> receiveOwned(Channel<std::unique_ptr<int>>& channel) {
    std::vector<int> values;
    while (auto item = co_await channel.receive()) {
        values.push_back(**item);
    }
    co_return values;
}

TEST(ChannelTest, DestroyingTheChannelEndsTheWaitAndMoveOnlyItemsWork) {
    asio::io_context io;
    Outcome<std::vector<int>> outcome;
    {
        Channel<std::unique_ptr<int>> channel(2, ChannelOverflow::dropOldest);
        channel.send(std::make_unique<int>(1));
        channel.send(std::make_unique<int>(2));
        channel.send(std::make_unique<int>(3));
        spawnCollecting(io, receiveOwned(channel), outcome);
        settle(io);
        ASSERT_FALSE(outcome.done);
    }
    io.run();
    ASSERT_TRUE(outcome.done && !outcome.error);
    EXPECT_EQ(*outcome.value, (std::vector<int>{2, 3}));
}

// ---- ManualClock

asio::awaitable<std::vector<Clock::Duration>> backOff(Clock& clock, int attempts) {
    std::vector<Clock::Duration> wokenAt;
    const auto start = clock.steadyNow();
    Clock::Duration delay = 1s;
    for (int i = 0; i < attempts; ++i) {
        co_await clock.sleepFor(delay);
        wokenAt.push_back(clock.steadyNow() - start);
        delay = std::min<Clock::Duration>(delay * 2, 4s);
    }
    co_return wokenAt;
}

TEST(ManualClockTest, DrivesBackOffWithoutSleeping) {
    asio::io_context io;
    ManualClock clock;
    Outcome<std::vector<Clock::Duration>> outcome;
    spawnCollecting(io, backOff(clock, 4), outcome);
    settle(io);
    EXPECT_EQ(clock.sleeperCount(), 1u);

    clock.advance(999ms);
    settle(io);
    EXPECT_EQ(clock.sleeperCount(), 1u) << "not due yet";
    clock.advance(1ms);
    settle(io);
    EXPECT_EQ(clock.sleeperCount(), 1u) << "woke and sleeps again";

    while (clock.advanceToNextDeadline()) {
        settle(io);
    }
    ASSERT_TRUE(outcome.done && !outcome.error);
    const std::vector<Clock::Duration> expected{1s, 3s, 7s, 11s};
    EXPECT_EQ(*outcome.value, expected);
}

TEST(ManualClockTest, WallClockAndPastDeadlines) {
    asio::io_context io;
    ManualClock clock;
    const auto wall = clock.now();
    clock.advance(90s);
    EXPECT_EQ(clock.now() - wall, 90s);
    clock.setNow(wall);
    EXPECT_EQ(clock.now(), wall);

    Outcome<std::vector<Clock::Duration>> outcome;
    // A deadline in the past, or a negative delay, does not wait.
    spawnCollecting(
        io,
        [](ManualClock& c) -> asio::awaitable<std::vector<Clock::Duration>> {
            co_await c.sleepUntil(c.steadyNow() - 1s);
            co_await c.sleepFor(-5s);
            co_await c.sleepFor(Clock::Duration::max());
            co_return std::vector<Clock::Duration>{};
        }(clock),
        outcome);
    settle(io);
    EXPECT_EQ(clock.sleeperCount(), 1u) << "only the endless sleep waits";
    ASSERT_EQ(clock.nextDeadline(), Clock::SteadyTime::max());
}

TEST(ManualClockTest, CancellingASleeperRemovesIt) {
    MainContext main;
    ManualClock clock;
    auto task = main.spawn("sleeper", clock.sleepFor(1h));
    settle(main.ioContext());
    ASSERT_EQ(clock.sleeperCount(), 1u);
    std::thread([&task] { task.cancel(); }).join();
    settle(main.ioContext());
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

// ---- BlockingPool

struct PoolRun {
    std::thread::id jobThread;
    std::thread::id resumedThread;
    int value = 0;
    std::string error;
};

asio::awaitable<void> useThePool(BlockingPool& pool, MainContext& main, PoolRun& run) {
    auto job = [&run] {
        run.jobThread = std::this_thread::get_id();
        return 42;
    };
    run.value = co_await pool.run(std::move(job));
    run.resumedThread = std::this_thread::get_id();
    EXPECT_TRUE(main.isCurrentThread());

    auto failing = []() -> int { throw std::runtime_error("disk on fire"); };
    try {
        co_await pool.run(std::move(failing));
    } catch (const std::runtime_error& e) {
        run.error = e.what();
    }
    EXPECT_TRUE(main.isCurrentThread());

    bool ran = false;
    auto nothing = [&ran] { ran = true; };
    co_await pool.run(std::move(nothing));
    EXPECT_TRUE(ran);
    main.stop();
}

TEST(BlockingPoolTest, ResultsAndErrorsComeBackToTheCaller) {
    MainContext main;
    BlockingPool pool(2);
    PoolRun run;
    main.spawn("pool", useThePool(pool, main, run));
    main.run();
    EXPECT_EQ(run.value, 42);
    EXPECT_EQ(run.error, "disk on fire");
    EXPECT_NE(run.jobThread, std::this_thread::get_id());
    EXPECT_EQ(run.resumedThread, std::this_thread::get_id());
}

// ---- Actor

class Tally : public Actor {
public:
    using Actor::Actor;

    asio::awaitable<int> add(int amount) { return onActor(addHere(amount)); }
    asio::awaitable<int> fail() { return onActor(failHere()); }
    int total() const { return total_; }

private:
    asio::awaitable<int> addHere(int amount) {
        EXPECT_TRUE(isOnActor());
        // Not atomic on purpose: only the strand keeps concurrent callers apart.
        const int before = total_;
        total_ = before + amount;
        co_return total_;
    }
    asio::awaitable<int> failHere() {
        throw std::logic_error("refused");
        co_return 0;
    }

    int total_ = 0;
};

asio::awaitable<void> addMany(Tally& tally, asio::strand<asio::io_context::executor_type> home, std::atomic<int>& wrongThread,
                              int count) {
    for (int i = 0; i < count; ++i) {
        co_await tally.add(1);
        if (!home.running_in_this_thread()) {
            ++wrongThread;
        }
    }
}

TEST(ActorTest, SerialisesCallersFromManyThreadsAndResumesThemAtHome) {
    asio::io_context io(4);
    Tally tally(io.get_executor());
    std::atomic<int> wrongThread = 0;
    for (int caller = 0; caller < 16; ++caller) {
        auto home = asio::make_strand(io.get_executor());
        asio::co_spawn(home, addMany(tally, home, wrongThread, 200), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(tally.total(), 16 * 200);
    EXPECT_EQ(wrongThread, 0);

    io.restart();
    Outcome<int> outcome;
    spawnCollecting(io, tally.fail(), outcome);
    io.run();
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(errorText(outcome.error), "refused");
}

// ---- withTimeout

asio::awaitable<std::optional<int>> receiveWithin(Channel<int>& channel, Clock& clock, Clock::Duration limit) {
    auto received = co_await withTimeout(channel.receive(), limit, clock);
    co_return received ? *received : std::nullopt;
}

asio::awaitable<int> failSoon(Clock& clock) {
    co_await clock.sleepFor(1s);
    throw std::runtime_error("peer closed");
}

asio::awaitable<void> idleFor(Clock& clock, Clock::Duration duration) { co_await clock.sleepFor(duration); }

TEST(TimeoutTest, FiresOrCompletes) {
    asio::io_context io;
    ManualClock clock;

    {
        Channel<int> channel;
        Outcome<std::optional<int>> outcome;
        spawnCollecting(io, receiveWithin(channel, clock, 5s), outcome);
        settle(io);
        clock.advance(4s);
        settle(io);
        EXPECT_FALSE(outcome.done);
        clock.advance(1s);
        settle(io);
        ASSERT_TRUE(outcome.done && !outcome.error);
        EXPECT_EQ(*outcome.value, std::nullopt) << "timed out";
        EXPECT_TRUE(channel.send(3));
        EXPECT_EQ(channel.size(), 1u) << "the abandoned receive took nothing";

        Outcome<std::optional<int>> second;
        spawnCollecting(io, receiveWithin(channel, clock, 5s), second);
        settle(io);
        ASSERT_TRUE(second.done && !second.error);
        EXPECT_EQ(*second.value, std::optional<int>(3));
        EXPECT_EQ(clock.sleeperCount(), 0u) << "the losing timer is gone";
    }
    {
        Outcome<int> outcome;
        spawnCollecting(io, withTimeoutOrThrow(failSoon(clock), 5s, clock), outcome);
        settle(io);
        clock.advanceToNextDeadline();
        settle(io);
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(errorText(outcome.error), "peer closed") << "the operation's own error, not a time-out";
    }
    {
        Outcome<bool> inTime;
        spawnCollecting(io, withTimeout(idleFor(clock, 2s), 3s, clock), inTime);
        Outcome<int> late;
        spawnCollecting(io, withTimeoutOrThrow(failSoon(clock), 500ms, clock), late);
        settle(io);
        while (clock.advanceToNextDeadline()) {
            settle(io);
        }
        ASSERT_TRUE(inTime.done && !inTime.error);
        EXPECT_TRUE(*inTime.value);
        ASSERT_TRUE(late.done);
        EXPECT_EQ(errorText(late.error), "operation timed out");
    }
}

// A one-shot's deadline completes it only when nothing came first, and ends with the wait.
TEST(TimeoutTest, OneShotDeadlineCompletesOnlyAWaitThatGotNothing) {
    asio::io_context io;
    ManualClock clock;
    {
        auto box = OneShotContinuation<int>::create();
        auto expire = [box] { box->resumeThrowing(TimeoutError()); };
        Outcome<int> outcome;
        spawnCollecting(io, valueWithin(box, 5s, clock, std::move(expire)), outcome);
        settle(io);
        clock.advance(4s);
        settle(io);
        EXPECT_FALSE(outcome.done);
        clock.advance(1s);
        settle(io);
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(errorText(outcome.error), "operation timed out");
        EXPECT_FALSE(box->resumeReturning(1)) << "settled by the deadline";
    }
    {
        auto box = OneShotContinuation<int>::create();
        bool expired = false;
        auto expire = [box, &expired] {
            expired = true;
            box->resumeReturning(-1);
        };
        Outcome<int> outcome;
        spawnCollecting(io, valueWithin(box, 5s, clock, std::move(expire)), outcome);
        settle(io);
        box->resumeReturning(7);
        settle(io);
        ASSERT_TRUE(outcome.done && !outcome.error);
        EXPECT_EQ(*outcome.value, 7);
        EXPECT_EQ(clock.sleeperCount(), 0u) << "the deadline ended with the wait";
        clock.advance(10s);
        settle(io);
        EXPECT_FALSE(expired);
    }
    {
        // Started before the work it bounds, stopped by the signal once the outcome is in.
        auto box = OneShotContinuation<void>::create();
        auto stop = std::make_shared<asio::cancellation_signal>();
        auto expire = [box] { box->resumeThrowing(TimeoutError()); };
        startDeadline(io.get_executor(), stop, clock, 2s, std::move(expire));
        settle(io);
        EXPECT_EQ(clock.sleeperCount(), 1u);
        stop->emit(asio::cancellation_type::terminal);
        settle(io);
        EXPECT_EQ(clock.sleeperCount(), 0u);
        EXPECT_FALSE(box->isFinished());
    }
}

// ---- callLater

struct DelayedOwner {
    std::vector<std::string> calls;
    asio::awaitable<void> later(std::string what) {
        calls.push_back(what);
        co_return;
    }
};

// The owner is held weakly until the call; a cancelled wait calls only when it counts as over.
TEST(DelayedCallTest, CallsALivingOwnerOnceTheDelayHasPassed) {
    asio::io_context io;
    ManualClock clock;
    auto owner = std::make_shared<DelayedOwner>();
    auto plain = [](DelayedOwner& self) { self.calls.push_back("plain"); };
    asio::co_spawn(io, callLater(std::weak_ptr(owner), clock, 3s, plain), asio::detached);
    auto awaited = [](DelayedOwner& self) { return self.later("awaited"); };
    asio::co_spawn(io, callAt(std::weak_ptr(owner), clock, clock.steadyNow() + 3s, awaited), asio::detached);
    settle(io);
    clock.advance(2s);
    settle(io);
    EXPECT_TRUE(owner->calls.empty());
    clock.advance(1s);
    settle(io);
    EXPECT_EQ(owner->calls, (std::vector<std::string>{"plain", "awaited"}));

    owner->calls.clear();
    auto gone = std::make_shared<DelayedOwner>();
    asio::co_spawn(io, callLater(std::weak_ptr(gone), clock, 1s, plain), asio::detached);
    settle(io);
    std::weak_ptr<DelayedOwner> watched = gone;
    gone.reset();
    EXPECT_TRUE(watched.expired()) << "the wait holds no owner";
    clock.advance(1s);
    settle(io);
    EXPECT_EQ(clock.sleeperCount(), 0u);

    struct Case {
        CutWait cut;
        std::vector<std::string> calls;
    };
    for (const Case& c : {Case{CutWait::endsTheCall, {}}, Case{CutWait::countsAsOver, {"plain"}}}) {
        owner->calls.clear();
        asio::cancellation_signal cancel;
        asio::co_spawn(io, callLater(std::weak_ptr(owner), clock, 5s, plain, c.cut),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        settle(io);
        cancel.emit(asio::cancellation_type::terminal);
        settle(io);
        EXPECT_EQ(owner->calls, c.calls) << static_cast<int>(c.cut);
        EXPECT_EQ(clock.sleeperCount(), 0u);
    }
}

// ---- MainContext

asio::awaitable<void> failingTask() {
    throw std::runtime_error("boom");
    co_return;
}

asio::awaitable<void> stopAfterPost(MainContext& main, std::atomic<bool>& posted) {
    std::thread other([&main, &posted] {
        main.post([&main, &posted] {
            posted = true;
            main.stop();
        });
    });
    other.join();
    co_return;
}

TEST(MainContextTest, ReportsFailuresByNameAndRunsUntilStopped) {
    MainContext main;
    std::vector<std::string> failures;
    main.setTaskFailureHandler([&failures](std::string_view name, std::exception_ptr error) {
        failures.push_back(std::string(name) + ": " + errorText(error));
    });
    main.spawn("bad", failingTask());
    std::atomic<bool> posted = false;
    main.spawn("stopper", stopAfterPost(main, posted));
    main.run();
    EXPECT_TRUE(posted);
    EXPECT_EQ(failures, std::vector<std::string>{"bad: boom"});
}

// ---- LockedValue, GenerationCounter

TEST(LockedValueTest, UpdatesFromManyThreads) {
    LockedValue<std::vector<int>> value;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&value, t] {
            for (int i = 0; i < 500; ++i) {
                value.withLock([&](std::vector<int>& v) { v.push_back(t); });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(value.withLock([](const std::vector<int>& v) { return v.size(); }), 2000u);
    EXPECT_EQ(value.exchange({}).size(), 2000u);
    EXPECT_TRUE(value.get().empty());

    GenerationCounter generations;
    const auto first = generations.next();
    EXPECT_TRUE(generations.isCurrent(first));
    generations.next();
    EXPECT_FALSE(generations.isCurrent(first)) << "a newer start makes the old result outdated";
}

}  // namespace
}  // namespace wendro
