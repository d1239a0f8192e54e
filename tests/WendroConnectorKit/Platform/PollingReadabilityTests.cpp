#include "WendroConnectorKit/Platform/PollingReadability.hpp"

#include "Support/ProcessTable.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

using namespace wendro;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The ids of this process's threads that poll for a handle now.
std::set<std::string> pollerThreads() {
    std::set<std::string> out;
    for (const auto& thread : testsupport::threadTable())
        if (thread.name == FileHandle::threadName) out.insert(thread.id);
    return out;
}

using wendro::testsupport::waitUntil;

}  // namespace

TEST(PollingReadability, HandlerReadsOnTheNamedThreadUntilCleared) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto handle = FileHandle::adopt(fds[0]);
    std::mutex m;
    std::condition_variable cv;
    std::string got, threadName;
    bool ended = false;
    handle->setPollingReadabilityHandler([&](FileHandle& h) {
        std::string bytes = h.readAvailable();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(m);
        threadName = name;
        if (bytes.empty()) {
            ended = true;
            h.clearPollingReadabilityHandler();
        }
        got += bytes;
        cv.notify_all();
    });
    ASSERT_EQ(::write(fds[1], "hello", 5), 5);
    ::close(fds[1]);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended; }));
    }
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(threadName, "wendro.readable");
    EXPECT_EQ(std::string(FileHandle::threadName).size(), 15u);
    int fd = handle->descriptor();
    EXPECT_TRUE(waitUntil([&] { return !isOpen(fd); }));  // the poller closed it
}

TEST(PollingReadability, ClearingOrClosingWatchedAndUnwatchedHandles) {
    int a[2], b[2], c[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(c, O_CLOEXEC), 0);
    auto unwatched = FileHandle::adopt(a[0]);
    unwatched->clearPollingReadabilityHandler();
    EXPECT_FALSE(isOpen(a[0]));

    // Closing a watched handle leaves the close to its poller.
    auto watched = FileHandle::adopt(b[0]);
    std::atomic<int> calls{0};
    watched->setPollingReadabilityHandler([&](FileHandle&) { ++calls; });
    watched->close();
    EXPECT_TRUE(waitUntil([&] { return !isOpen(b[0]); }));

    // An empty handler stops the poller and keeps the handle open; a replacement needs no new thread.
    auto kept = FileHandle::adopt(c[0]);
    std::atomic<int> first{0}, second{0};
    const auto others = pollerThreads();
    kept->setPollingReadabilityHandler([&](FileHandle& h) {
        h.readAvailable();
        ++first;
    });
    std::string keptPoller;
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& id : pollerThreads())
            if (!others.contains(id)) keptPoller = id;
        return !keptPoller.empty();
    }));
    kept->setPollingReadabilityHandler([&](FileHandle& h) {
        h.readAvailable();
        ++second;
    });
    ASSERT_EQ(::write(c[1], "x", 1), 1);
    EXPECT_TRUE(waitUntil([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 0);
    kept->setPollingReadabilityHandler(nullptr);
    // Once its poller has ended, nothing is left that could call a handler.
    ASSERT_TRUE(waitUntil([&] { return !pollerThreads().contains(keptPoller); }));
    ASSERT_EQ(::write(c[1], "y", 1), 1);
    EXPECT_EQ(second.load(), 1);
    EXPECT_TRUE(isOpen(c[0]));
    EXPECT_EQ(kept->readAvailable(), "y");
    for (int fd : {a[1], b[1], c[1]}) ::close(fd);
}
