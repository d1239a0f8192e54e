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
    co_await jobs->allEnded();
    *ended = true;
}

// The end waits for each kind of work the group counts: a job, a hold dropped on another
// thread, and a timer that stop() cancels; a failing job ends quietly.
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
    asio::co_spawn(io, awaitEnd(&jobs, &allEnded), asio::detached);
    settle(io);
    EXPECT_EQ(jobs.count(), 3u);

    jobs.stop();
    box->resumeReturning();
    ASSERT_TRUE(runUntil(io, [&] { return jobEnded && timerCancelled && jobs.count() == 1; }));
    settle(io);
    EXPECT_TRUE(jobEnded);
    EXPECT_TRUE(timerCancelled);
    EXPECT_FALSE(allEnded) << "the hold still counts";

    std::thread([moved = std::move(hold)]() mutable { moved.release(); }).join();
    ASSERT_TRUE(runUntil(io, [&] { return allEnded; }));
    EXPECT_EQ(jobs.count(), 0u);
}

// After stop() a stoppable job is cancelled at its first wait, and a counted task never runs.
TEST(JobGroup, WorkStartedAfterTheStopDoesNotLinger) {
    asio::io_context io;
    ManualClock clock;
    JobGroup jobs;
    jobs.stop();
    bool timerCancelled = false, ran = false;
    jobs.spawn(asio::make_strand(io), sleepThenMark(&clock, &timerCancelled), JobGroup::stopAtEnd);
    auto box = OneShotContinuation<void>::create();
    asio::co_spawn(io, jobs.counted(waitFor(box, &ran)), asio::detached);
    runAwaitable(io, jobs.allEnded());
    EXPECT_TRUE(timerCancelled);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.sleeperCount(), 0u);
}

}  // namespace
}  // namespace wendro
