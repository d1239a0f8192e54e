#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include "WendroConnectorKit/TransportTestSupport.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using wendro::OneShotContinuation;
using wendro::testsupport::runAwaitable;
namespace asio = boost::asio;

namespace {
asio::awaitable<int> waitFor(std::shared_ptr<OneShotContinuation<int>> box) { co_return co_await box->value(); }
}  // namespace

TEST(OneShotContinuation, CompletionBeforeTheWaitIsKept) {
    asio::io_context io;
    auto box = OneShotContinuation<int>::create();
    EXPECT_TRUE(box->resumeReturning(4));
    EXPECT_FALSE(box->resumeThrowing(std::runtime_error("late")));
    EXPECT_EQ(runAwaitable(io, waitFor(box)), 4);

    auto failed = OneShotContinuation<int>::create();
    EXPECT_TRUE(failed->resumeThrowing(std::runtime_error("boom")));
    EXPECT_FALSE(failed->resumeReturning(1));
    EXPECT_THROW(runAwaitable(io, waitFor(failed)), std::runtime_error);
}

TEST(OneShotContinuation, RacingCompletersFromOtherThreadsOnlyOneWins) {
    asio::io_context io;
    for (int round = 0; round < 50; ++round) {
        auto box = OneShotContinuation<int>::create();
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] {
                if (box->resumeReturning(i)) ++wins;
            });
        int value = runAwaitable(io, waitFor(box));
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_GE(value, 0);
        EXPECT_LT(value, 4);
    }
}

TEST(OneShotContinuation, WaiterParkedFirstResumesOnItsOwnThread) {
    asio::io_context io;
    auto box = OneShotContinuation<void>::create();
    std::optional<std::thread::id> resumedOn;
    auto wait = [](std::shared_ptr<OneShotContinuation<void>> b,
                   std::optional<std::thread::id>* seen) -> asio::awaitable<void> {
        co_await b->value();
        *seen = std::this_thread::get_id();
    };
    asio::co_spawn(io, wait(box, &resumedOn), asio::detached);
    io.poll();  // the waiter is now parked in the box
    ASSERT_FALSE(resumedOn);
    bool accepted = false;
    std::thread completer([&] { accepted = box->resumeReturning(); });
    completer.join();
    io.run();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(OneShotContinuation, CancellingTheWaiterDoesNotEndTheWait) {
    asio::io_context io;
    auto box = OneShotContinuation<int>::create();
    asio::cancellation_signal signal;
    std::optional<int> got;
    asio::co_spawn(io, waitFor(box), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, int v) { got = v; }));
    io.poll();
    signal.emit(asio::cancellation_type::all);
    io.poll();
    EXPECT_FALSE(got);
    box->resumeReturning(9);
    io.run();
    EXPECT_EQ(got, 9);
}
