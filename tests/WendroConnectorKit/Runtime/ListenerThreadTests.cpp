#include "WendroConnectorKit/Runtime/ListenerThread.hpp"

#include "Support/ProcessTable.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using wendro::ListenerThread;

namespace {

// A pipe whose read end stands for a listening socket: readable once the test writes to it.
struct Source {
    int fds[2] = {-1, -1};
    Source() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    ~Source() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void poke() const { [[maybe_unused]] auto n = ::write(fds[1], "x", 1); }
};

// What the callbacks saw, on the listener thread; the test waits on it for events.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::string> names;
    std::set<std::thread::id> threads;

    ListenerThread::OnReadable reader(const std::string& name, int descriptor) {
        return [this, name, descriptor] {
            char buffer[64];
            while (::read(descriptor, buffer, sizeof buffer) > 0) {
            }
            std::lock_guard lock(mutex);
            names.insert(name);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
            return ListenerThread::Outcome::drained;
        };
    }
    bool waitFor(const std::string& name, std::size_t times) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return names.count(name) >= times; });
    }
};

bool listenerThreadRuns() { return wendro::testsupport::threadsNamed("wendro.listen") > 0; }

}  // namespace

TEST(ListenerThread, OneThreadServesEveryListenerUntilItIsRemovedAndEndsWithTheLast) {
    ListenerThread listeners;
    Source a, b;
    Seen seen;
    const auto first = listeners.add(a.fds[0], std::chrono::seconds(1), seen.reader("a", a.fds[0]));
    const auto second = listeners.add(b.fds[0], std::chrono::seconds(1), seen.reader("b", b.fds[0]));
    a.poke();
    b.poke();
    ASSERT_TRUE(seen.waitFor("a", 1));
    ASSERT_TRUE(seen.waitFor("b", 1));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.threads.size(), 1u);
    }

    listeners.remove(first);
    a.poke();
    b.poke();
    ASSERT_TRUE(seen.waitFor("b", 2));
    listeners.remove(second);
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.names.count("a"), 1u);  // nothing after its removal
    }
    // A joined thread leaves /proc a moment after its join returns.
    EXPECT_TRUE(wendro::testsupport::waitUntil([] { return !listenerThreadRuns(); }));

    // The next listener starts the thread again.
    const auto third = listeners.add(a.fds[0], std::chrono::seconds(1), seen.reader("a", a.fds[0]));
    a.poke();
    EXPECT_TRUE(seen.waitFor("a", 2));
    listeners.remove(third);
}

TEST(ListenerThread, AFailingListenerRestsWhileTheOthersAreServed) {
    ListenerThread listeners;
    Source failing, healthy;
    Seen seen;
    std::mutex mutex;
    int failures = 0;
    // Never drained: without the rest the thread would spin on it.
    const auto broken = listeners.add(failing.fds[0], std::chrono::hours(1), [&] {
        std::lock_guard lock(mutex);
        ++failures;
        return ListenerThread::Outcome::failing;
    });
    const auto good = listeners.add(healthy.fds[0], std::chrono::seconds(1), seen.reader("healthy", healthy.fds[0]));
    failing.poke();
    for (std::size_t round = 1; round <= 3; ++round) {
        healthy.poke();
        ASSERT_TRUE(seen.waitFor("healthy", round));
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures, 1);
    }
    listeners.remove(broken);
    listeners.remove(good);
}
