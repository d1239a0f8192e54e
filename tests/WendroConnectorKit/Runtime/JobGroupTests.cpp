#include "WendroConnectorKit/Runtime/JobGroup.hpp"

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace wendro {
namespace {

namespace asio = boost::asio;
using testsupport::runAwaitable;
using testsupport::runUntil;
using testsupport::settle;

asio::awaitable<void> waitFor(std::shared_ptr<OneShotContinuation<void>> box, bool* ended) {
    co_await box->value();
    *ended = true;
}

asio::awaitable<void> sleepThenMark(Clock* clock, bool* cancelled) {
    try {
        co_await clock->sleepFor(std::chrono::hours(1));
    } catch (...) {
        *cancelled = true;
    }
}

asio::awaitable<void> failing() {
    throw std::runtime_error("boom");
    co_return;
}

asio::awaitable<void> awaitEnd(JobGroup* jobs, bool* ended) {
    co_await jobs->end();
    *ended = true;
}

// The end waits for each kind of work the group counts: a job, a hold dropped on another
// thread, and a timer that the end cancels; a failing job ends quietly.
TEST(JobGroup, TheEndAwaitsJobsHoldsAndStoppedTimers) {
    asio::io_context io;
    ManualClock clock;
    JobGroup jobs;
    runAwaitable(io, jobs.allEnded());  // nothing started: at once

    auto box = OneShotContinuation<void>::create();
    bool jobEnded = false, timerCancelled = false, allEnded = false;
    jobs.spawn(io.get_executor(), waitFor(box, &jobEnded));
    jobs.spawn(io.get_executor(), sleepThenMark(&clock, &timerCancelled), JobGroup::stopAtEnd);
    jobs.spawn(io.get_executor(), failing());
    JobGroup::Hold hold = jobs.hold();
    settle(io);
    EXPECT_EQ(jobs.count(), 3u);

    asio::co_spawn(io, awaitEnd(&jobs, &allEnded), asio::detached);
    box->resumeReturning();
    ASSERT_TRUE(runUntil(io, [&] { return jobEnded && timerCancelled && jobs.count() == 1; }));
    settle(io);
    EXPECT_TRUE(jobEnded);
    EXPECT_TRUE(timerCancelled);
    EXPECT_FALSE(allEnded) << "the hold still counts";

    std::thread([moved = std::move(hold)]() mutable { moved.release(); }).join();
    ASSERT_TRUE(runUntil(io, [&] { return allEnded; }));
    EXPECT_EQ(jobs.count(), 0u);
    EXPECT_FALSE(jobs.isEnding());
}

// While the end runs, a stoppable job started then is cancelled at its first wait and a counted
// task never runs; after it the group runs them as before (its owner may start again).
TEST(JobGroup, WorkStartedDuringTheEndDoesNotLingerAndAfterItRunsAgain) {
    asio::io_context io;
    ManualClock clock;
    JobGroup jobs;
    JobGroup::Hold hold = jobs.hold();
    bool ended = false;
    asio::co_spawn(io, awaitEnd(&jobs, &ended), asio::detached);
    settle(io);
    ASSERT_TRUE(jobs.isEnding());
    bool timerCancelled = false, ran = false;
    jobs.spawn(asio::make_strand(io), sleepThenMark(&clock, &timerCancelled), JobGroup::stopAtEnd);
    auto box = OneShotContinuation<void>::create();
    box->resumeReturning();
    asio::co_spawn(io, jobs.counted(waitFor(box, &ran)), asio::detached);
    ASSERT_TRUE(runUntil(io, [&] { return timerCancelled && jobs.count() == 1; }));
    hold.release();
    ASSERT_TRUE(runUntil(io, [&] { return ended; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.sleeperCount(), 0u);

    bool laterCancelled = false;
    jobs.spawn(io.get_executor(), sleepThenMark(&clock, &laterCancelled), JobGroup::stopAtEnd);
    ASSERT_TRUE(runUntil(io, [&] { return clock.sleeperCount() == 1; }));
    clock.advance(std::chrono::hours(1));
    runAwaitable(io, jobs.allEnded());
    EXPECT_FALSE(laterCancelled) << "it slept its hour";
}

}  // namespace
}  // namespace wendro
