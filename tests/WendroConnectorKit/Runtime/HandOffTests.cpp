#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace wendro
