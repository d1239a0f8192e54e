// PathSetWatch on real folders: what counts for a folder that exists, for one that does not
// exist yet (several components away) and for a file, and what does not count.
#include "WendroConnectorKit/Platform/PathSetWatch.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace wendro;
namespace fs = std::filesystem;

namespace {

TEST(PathSetWatch, ChangesAtEachWatchedPathCountAndOthersDoNot) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;  // laid out before the watch
        std::function<void(const fs::path&)> change;
        bool counts;
    };
    const Case cases[] = {
        {"a program put in a watched folder", [](const fs::path& root) { fs::create_directories(root / "bin"); },
         [](const fs::path& root) { fs::create_symlink("/bin/true", root / "bin/pi"); }, true},
        {"a program made executable",
         [](const fs::path& root) {
             fs::create_directories(root / "bin");
             std::ofstream(root / "bin/pi") << "#!/bin/sh\n";
         },
         [](const fs::path& root) { ::chmod((root / "bin/pi").c_str(), 0755); }, true},
        {"the watched folder removed", [](const fs::path& root) { fs::create_directories(root / "bin"); },
         [](const fs::path& root) { fs::remove_all(root / "bin"); }, true},
        {"the watched folder replaced by a link",
         [](const fs::path& root) {
             fs::create_directories(root / "bin");
             fs::create_directories(root / "other");
         },
         [](const fs::path& root) {
             fs::remove_all(root / "bin");
             fs::create_directory_symlink(root / "other", root / "bin");
         },
         true},
        {"a missing folder made, three components away", [](const fs::path&) {},
         [](const fs::path& root) { fs::create_directories(root / "prefix/tools/bin"); }, true},
        {"a watched file written", [](const fs::path& root) { fs::create_directories(root / "home"); },
         [](const fs::path& root) { std::ofstream(root / "home/state.db") << "x"; }, true},
        {"another file beside a watched file", [](const fs::path& root) { fs::create_directories(root / "home"); },
         [](const fs::path& root) { std::ofstream(root / "home/history.jsonl") << "x"; }, false},
        {"another folder beside a missing one", [](const fs::path&) {},
         [](const fs::path& root) { fs::create_directories(root / "elsewhere"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder folder{"wendro-path-set-watch"};
        const fs::path root = folder.path();
        c.before(root);
        asio::io_context io;
        int changes = 0;
        auto watch = PathSetWatch::make(io.get_executor(), [&] { ++changes; });
        ASSERT_TRUE(watch);
        ASSERT_TRUE(
            watch->watch({(root / "bin").string(), (root / "prefix/tools/bin").string(), (root / "home/state.db").string()}));
        c.change(root);
        // The kernel queues the events before the calls return: what is ready now is all of them.
        testsupport::settle(io);
        EXPECT_EQ(changes > 0, c.counts) << changes;
    }
}

// Watching again follows what changed: the folder that was missing is now watched itself, and
// what was queued for the old set is forgotten.
TEST(PathSetWatch, WatchingAgainMovesToTheFolderThatAppeared) {
    testsupport::TempFolder folder{"wendro-path-set-watch"};
    const fs::path bin = folder.path() / "prefix/bin";
    asio::io_context io;
    int changes = 0;
    auto watch = PathSetWatch::make(io.get_executor(), [&] { ++changes; });
    ASSERT_TRUE(watch);
    ASSERT_TRUE(watch->watch({bin.string()}));
    EXPECT_EQ(watch->watchedFolders(), 1u);  // the temporary folder, for "prefix"
    fs::create_directories(bin);
    ASSERT_TRUE(watch->watch({bin.string()}));
    testsupport::settle(io);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(watch->watchedFolders(), 2u);  // bin itself, and prefix for "bin"
    fs::create_symlink("/bin/true", bin / "pi");
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return changes == 1; }));
}

}  // namespace
