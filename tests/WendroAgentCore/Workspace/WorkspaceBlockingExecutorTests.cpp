#include "WendroAgentCore/Workspace/WorkspaceBlockingExecutor.hpp"
#include "WendroAgentCore/Workspace/WorkspaceArm.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include "Support/RunAwaitable.hpp"

#include "WendroAgentCore/Workspace/WorkspaceFailureOf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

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

// Jobs in flight run side by side; jobs one after another reuse a worker instead of a thread each;
// the executor's end waits until its idle workers' threads are gone.
TEST(WorkspaceBlockingExecutor, JobsRunSideBySideOnReusedWorkers) {
    boost::asio::io_context io;
    auto owned = std::make_unique<WorkspaceBlockingExecutor>(20s, 8);
    auto& executor = *owned;
    std::promise<void> firstArrived, secondArrived;
    auto first = firstArrived.get_future().share(), second = secondArrived.get_future().share();
    int met = 0;
    auto meet = [&met](std::promise<void>& mine, std::shared_future<void> other) {
        return [&met, &mine, other] {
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
        auto job = [] { return ::gettid(); };
        threads.insert(testsupport::runAwaitable(io, executor.run(std::move(job))));
    }
    EXPECT_LE(threads.size(), 2u);
    owned.reset();
    for (pid_t thread : threads) EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(thread)));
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
