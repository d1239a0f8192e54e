#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <pthread.h>
#include <sched.h>

namespace wendro {
namespace {

namespace asio = boost::asio;
using testsupport::runAwaitable;

asio::awaitable<int> answer() { co_return 7; }

asio::awaitable<int> askElsewhere(asio::any_io_executor elsewhere) { co_return co_await awaitOn(elsewhere, answer()); }

asio::awaitable<int> completedElsewhere(asio::any_io_executor elsewhere) {
    auto box = OneShotContinuation<int>::create();
    asio::post(elsewhere, [box] { box->resumeReturning(7); });
    co_return co_await box->value();
}

asio::awaitable<int> wokenElsewhere(asio::any_io_executor elsewhere) {
    auto clock = std::make_shared<ManualClock>();
    asio::post(elsewhere, [clock] {
        while (clock->sleeperCount() == 0) std::this_thread::yield();
        clock->advance(std::chrono::seconds(1));
    });
    co_await clock->sleepFor(std::chrono::seconds(1));
    co_return 7;
}

// Another thread hands a caller its outcome (an awaitOn body's result, a one-shot's value, a
// manual clock's wake-up) and lets go of the caller's strand before the caller can resume, so
// the caller's context may be destroyed the moment the caller has its answer (as a connector's
// test ends right after the connector's end). Found under load with a gateway on the network
// thread; both threads share one processor here, so the woken caller often runs before the
// other thread has gone on.
TEST(HandOff, TheOtherThreadHoldsNothingOfTheCallerOnceItResumes) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    asio::io_context network(1);
    auto guard = asio::make_work_guard(network);
    std::thread thread([&] { network.run(); });  // inherits the one processor
    const std::function<asio::awaitable<int>(asio::any_io_executor)> ways[] = {askElsewhere, completedElsewhere,
                                                                               wokenElsewhere};
    for (const auto& way : ways) {
        for (int round = 0; round < 1000; ++round) {
            asio::io_context io(1);
            asio::any_io_executor strand = asio::make_strand(io);
            EXPECT_EQ(runAwaitable(io, awaitOn(strand, way(network.get_executor()))), 7);
        }
    }
    guard.reset();
    thread.join();
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// Ways an answer reaches a waiting caller from another thread: the result of a body run there,
// a one-shot's value, a stored completion (a manual clock's sleeper).
struct LateAnswer {
    std::shared_ptr<OneShotContinuation<std::string>> line = OneShotContinuation<std::string>::create();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::atomic<bool> waiting{false};
    bool heard = false;
};

asio::awaitable<std::string> heardThere(std::shared_ptr<LateAnswer> answer) {
    answer->waiting = true;
    co_return co_await answer->line->value();
}

asio::awaitable<void> waitThroughABody(asio::any_io_executor network, std::shared_ptr<LateAnswer> answer) {
    co_await awaitOn(asio::make_strand(network), heardThere(answer));
    answer->heard = true;
}

asio::awaitable<void> waitForTheOneShot(asio::any_io_executor, std::shared_ptr<LateAnswer> answer) {
    answer->waiting = true;
    co_await answer->line->value();
    answer->heard = true;
}

asio::awaitable<void> waitForTheClock(asio::any_io_executor, std::shared_ptr<LateAnswer> answer) {
    auto sleeping = answer->clock->sleepFor(std::chrono::seconds(1));
    answer->waiting = true;
    co_await std::move(sleeping);
    answer->heard = true;
}

// A connection's owner ends its context while its wait is still answered from the shared network
// loop; the answer that arrives afterwards must not be handed back to the freed context (found as
// a test program that hung at its exit on the sanitizer's report).
TEST(HandOff, AnAnswerForACallerWhoseContextHasEndedIsNotHandedBack) {
    using Wait = asio::awaitable<void> (*)(asio::any_io_executor, std::shared_ptr<LateAnswer>);
    const Wait ways[] = {waitThroughABody, waitForTheOneShot, waitForTheClock};
    for (Wait way : ways) {
        asio::io_context network(1);
        auto guard = asio::make_work_guard(network);
        std::thread thread([&] { network.run(); });
        auto answer = std::make_shared<LateAnswer>();
        {
            auto owner = std::make_unique<asio::io_context>(1);
            asio::co_spawn(asio::make_strand(*owner), way(network.get_executor(), answer), asio::detached);
            while (!answer->waiting || (way == waitForTheClock && answer->clock->sleeperCount() == 0))
                owner->run_for(std::chrono::milliseconds(5));
        }
        asio::post(network, [answer] {
            answer->line->resumeReturning(std::string(64, 'x'));
            answer->clock->advance(std::chrono::seconds(1));
        });
        guard.reset();
        thread.join();
        EXPECT_FALSE(answer->heard);
    }
}

}  // namespace
}  // namespace wendro
