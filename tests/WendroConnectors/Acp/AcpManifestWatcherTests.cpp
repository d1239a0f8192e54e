// The manifest watcher on a real folder: inotify, the quiet period, a folder that goes away, and
// the polling it falls back to.
#include "WendroConnectors/Acp/AcpManifestWatcher.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace wendro;
using namespace std::chrono_literals;

namespace {

class AcpManifestWatcherTest : public ::testing::Test {
protected:
    std::shared_ptr<AcpManifestWatcher> make(std::filesystem::path watched, std::chrono::milliseconds debounce = 200ms) {
        return AcpManifestWatcher::make(io.get_executor(), std::move(watched), debounce, [this] { ++changes; });
    }
    // Runs the loop for a while (the watcher's own timers decide what happens in it). The quiet
    // period and the polling run on the real steady clock, with no clock to put in their place, so
    // a check that no notice comes, or that changes spaced inside the quiet period make one, has to
    // let that time pass: these are the waits that remain.
    void runFor(std::chrono::milliseconds duration) {
        asio::steady_timer timer(io, duration);
        bool done = false;
        timer.async_wait([&](auto) { done = true; });
        while (!done) io.run_one();
    }
    bool until(const std::function<bool()>& condition) { return testsupport::runUntil(io, condition, 10s); }

    testsupport::TempFolder folder{"wendro-manifests"};
    std::filesystem::path agents = folder.path() / "home/.wendro/agents";
    asio::io_context io;
    int changes = 0;
};

TEST_F(AcpManifestWatcherTest, ABurstOfChangesIsOneNoticeAfterTheQuietPeriodAndReadingIsNone) {
    auto watcher = make(agents);
    watcher->start();
    EXPECT_TRUE(std::filesystem::is_directory(agents));  // made with its parents
    EXPECT_FALSE(watcher->isPolling());
    runFor(300ms);
    EXPECT_EQ(changes, 0);  // its own creation is no change

    for (int i = 0; i < 3; ++i) {
        std::ofstream(agents / ("a" + std::to_string(i) + ".json")) << "{}";
        runFor(60ms);
    }
    ASSERT_TRUE(until([&] { return changes == 1; }));
    runFor(400ms);
    EXPECT_EQ(changes, 1);

    // Reading changes nothing; a permission change does.
    { std::ifstream(agents / "a0.json").get(); }
    runFor(400ms);
    EXPECT_EQ(changes, 1);
    ::chmod((agents / "a0.json").c_str(), 0600);
    ASSERT_TRUE(until([&] { return changes == 2; }));

    // The folder goes away: watched again at its path once it is made anew.
    std::filesystem::remove_all(agents);
    ASSERT_TRUE(until([&] { return changes == 3; }));
    EXPECT_TRUE(std::filesystem::is_directory(agents));
    EXPECT_FALSE(watcher->isPolling());
    std::ofstream(agents / "b.json") << "{}";
    ASSERT_TRUE(until([&] { return changes == 4; }));

    // Nothing after a stop; a restart watches again.
    std::ofstream(agents / "c.json") << "{}";
    watcher->stop();
    watcher->stop();
    ASSERT_TRUE(testsupport::runUntilIdle(io));  // no watch, timer or queued notice is left
    EXPECT_EQ(changes, 4);
    watcher->start();
    watcher->start();
    std::ofstream(agents / "d.json") << "{}";
    ASSERT_TRUE(until([&] { return changes == 5; }));
}

TEST_F(AcpManifestWatcherTest, AFolderThatCannotBeWatchedIsPolled) {
    // Below a plain file the folder can neither be made nor watched.
    std::ofstream(folder / "file") << "x";
    const auto blocked = folder.path() / "file/agents";
    ::testing::internal::CaptureStderr();
    auto watcher = make(blocked, 100ms);
    watcher->start();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("inotify_add_watch failed (errno 20); polling manifests"), std::string::npos) << log;
    EXPECT_TRUE(watcher->isPolling());

    // Once the folder can be made, the next tick makes it; a file in it is a change.
    std::filesystem::remove(folder / "file");
    ASSERT_TRUE(until([&] { return std::filesystem::is_directory(blocked); }));
    runFor(2500ms);
    EXPECT_EQ(changes, 0);
    std::ofstream(blocked / "x.json") << "{}";
    ASSERT_TRUE(until([&] { return changes == 1; }));
    runFor(2500ms);
    EXPECT_EQ(changes, 1);  // an unchanged folder is never reported
    watcher->stop();
}

}  // namespace
