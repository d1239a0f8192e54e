#include "WendroAgentCore/Workspace/WorkspaceBlockingExecutor.hpp"

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroAgentCore/Workspace/WorkspaceArm.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFailureOf.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <unistd.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using Code = WorkspaceFailure::Code;

using testsupport::failureOf;

TEST(WorkspaceBlockingExecutor, BusyAtItsLimitAndTimedOutWithoutStoppingTheJob) {
    boost::asio::io_context io;
    ManualClock clock;
    WorkspaceBlockingExecutor executor(20s, 2, clock);
    std::promise<void> release;
    auto gate = release.get_future().share();
    int finished = 0;
    for (int i = 0; i < 2; ++i) {
        auto job = [gate] {
            gate.wait();
            return 1;
        };
        boost::asio::co_spawn(io, executor.run(std::move(job)), [&](std::exception_ptr e, int) {
            EXPECT_EQ(failureOf([&] { std::rethrow_exception(e); }), WorkspaceFailure(Code::timeout));
            ++finished;
        });
    }
    testsupport::settle(io);
    auto third = [] { return 3; };
    EXPECT_EQ(failureOf([&] { testsupport::runAwaitable(io, executor.run(std::move(third))); }),
              WorkspaceFailure(Code::timeout, "busy"));
    clock.advance(20s);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return finished == 2; }));
    EXPECT_EQ(executor.running(), 2);  // the jobs run on
    release.set_value();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return executor.running() == 0; }));
    auto fourth = [] { return 4; };
    EXPECT_EQ(testsupport::runAwaitable(io, executor.run(std::move(fourth))), 4);
    auto throwing = []() -> int { throw WorkspaceFailure(Code::denied); };
    EXPECT_EQ(failureOf([&] { testsupport::runAwaitable(io, executor.run(std::move(throwing))); }),
              WorkspaceFailure(Code::denied));
}

// A job's capture that, once moved from on a worker thread, holds that worker in its destructor
// until the gate opens: the worker is then between handing over the result and letting go.
struct HeldOnWorker {
    std::shared_future<void> gate;
    std::thread::id caller = std::this_thread::get_id();
    bool movedFrom = false;
    explicit HeldOnWorker(std::shared_future<void> g) : gate(std::move(g)) {}
    HeldOnWorker(HeldOnWorker&& other) noexcept : gate(other.gate), caller(other.caller) { other.movedFrom = true; }
    ~HeldOnWorker() {
        if (movedFrom && std::this_thread::get_id() != caller) gate.wait();
    }
};

// At its limit of one, a caller that submits its next job the moment it has the last one's result
// is served, whatever the worker still does after handing the result over.
TEST(WorkspaceBlockingExecutor, APlaceIsFreeBeforeItsResultIsHandedOver) {
    boost::asio::io_context io;
    WorkspaceBlockingExecutor executor(20s, 1, systemClock());
    std::promise<void> open;
    auto gate = open.get_future().share();
    auto body = [&]() -> boost::asio::awaitable<int> {
        auto first = [held = HeldOnWorker(gate)] { return 1; };
        const int one = co_await executor.run(std::move(first));
        // Opens once this coroutine waits: after the next job was taken, or refused.
        boost::asio::post(io, [&open] { open.set_value(); });
        auto second = [] { return 2; };
        const int two = co_await executor.run(std::move(second));
        co_return one + two;
    };
    EXPECT_EQ(testsupport::runAwaitable(io, body()), 3);
}

// Counts the threads that ran a job and those that have ended, each ending slowly, as a library's
// per-thread cleanup does on a loaded machine.
struct ThreadEnds {
    std::atomic<int> marked{0};
    std::atomic<int> ended{0};
};
struct SlowThreadEnd {
    std::shared_ptr<ThreadEnds> ends;
    ~SlowThreadEnd() {
        if (!ends) return;
        std::this_thread::sleep_for(20ms);
        ++ends->ended;
    }
};
thread_local SlowThreadEnd slowThreadEnd;

void markThread(const std::shared_ptr<ThreadEnds>& ends) {
    if (slowThreadEnd.ends) return;
    slowThreadEnd.ends = ends;
    ++ends->marked;
}

// Jobs in flight run side by side; jobs one after another reuse a worker instead of a thread each;
// the executor's end waits until its idle workers' threads have ended, so none still tears down
// its cryptography state while the process exits.
TEST(WorkspaceBlockingExecutor, JobsRunSideBySideOnReusedWorkers) {
    boost::asio::io_context io;
    auto owned = std::make_unique<WorkspaceBlockingExecutor>(20s, 8, systemClock());
    auto& executor = *owned;
    std::promise<void> firstArrived, secondArrived;
    auto first = firstArrived.get_future().share(), second = secondArrived.get_future().share();
    int met = 0;
    auto ends = std::make_shared<ThreadEnds>();
    auto meet = [&met, ends](std::promise<void>& mine, std::shared_future<void> other) {
        return [&met, &mine, other, ends] {
            markThread(ends);
            mine.set_value();
            return other.wait_for(10s) == std::future_status::ready;
        };
    };
    for (auto job : {meet(firstArrived, second), meet(secondArrived, first)})
        boost::asio::co_spawn(io, executor.run(std::move(job)), [&](std::exception_ptr e, bool both) {
            EXPECT_FALSE(e);
            EXPECT_TRUE(both);
            ++met;
        });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return met == 2; }));

    std::set<pid_t> threads;
    for (int i = 0; i < 20; ++i) {
        auto job = [ends] {
            markThread(ends);
            Crypto::randomBytes(16);  // as sealing a streamed chunk does
            return ::gettid();
        };
        threads.insert(testsupport::runAwaitable(io, executor.run(std::move(job))));
    }
    EXPECT_LE(threads.size(), 2u);
    owned.reset();
    EXPECT_GE(ends->marked.load(), 1);
    EXPECT_EQ(ends->ended.load(), ends->marked.load());
}

// A worker that ended for want of work is still waited for by the executor's end.
TEST(WorkspaceBlockingExecutor, AWorkerThatEndedIdleIsWaitedForByTheEnd) {
    boost::asio::io_context io;
    auto owned = std::make_unique<WorkspaceBlockingExecutor>(20s, 8, systemClock(), 0ms);
    auto ends = std::make_shared<ThreadEnds>();
    auto job = [ends] {
        markThread(ends);
        return 1;
    };
    EXPECT_EQ(testsupport::runAwaitable(io, owned->run(std::move(job))), 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return owned->workers() == 0; }));
    owned.reset();
    EXPECT_EQ(ends->marked.load(), 1);
    EXPECT_EQ(ends->ended.load(), 1);
}

TEST(WorkspaceArm, UsesExtendTheWindowUntilItLapses) {
    ManualClock clock;
    WorkspaceArm arm(clock);
    EXPECT_FALSE(arm.permitUse());
    arm.set(true);
    clock.advance(599s);
    EXPECT_TRUE(arm.permitUse());
    clock.advance(599s);
    EXPECT_TRUE(arm.isArmed());
    EXPECT_EQ(arm.armedUntil(), clock.now() + 1s);
    clock.advance(1s);  // exactly at the end: no longer armed
    EXPECT_FALSE(arm.isArmed());
    EXPECT_FALSE(arm.armedUntil());
    EXPECT_FALSE(arm.permitUse());
    arm.set(true);
    arm.set(false);
    EXPECT_FALSE(arm.permitUse());
}

}  // namespace
}  // namespace wendro
