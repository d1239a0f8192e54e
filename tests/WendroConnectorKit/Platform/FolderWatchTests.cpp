// FolderWatch on real folders: which changes count with and without content changes, and a
// watched folder that goes away; for a set of paths with their own entries, what counts for a
// folder that exists, for one that does not exist yet (several components away) and for a file,
// and what does not count.
#include "WendroConnectorKit/Platform/FolderWatch.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

using namespace wendro;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(FolderWatch, WritesAndAttributeChangesCountOnlyWithContentChanges) {
    struct Case {
        bool contentChanges;
        int afterWrite;
        int afterChmod;
    };
    for (const Case& c : {Case{false, 0, 0}, Case{true, 1, 2}}) {
        SCOPED_TRACE(c.contentChanges ? "content changes" : "entries only");
        testsupport::TempFolder folder{"wendro-folder-watch"};
        std::ofstream(folder / "a.json") << "{}";
        asio::io_context io;
        int changes = 0;
        auto watch = FolderWatch::make(io.get_executor(), {.contentChanges = c.contentChanges}, [&] { ++changes; });
        ASSERT_TRUE(watch);
        ASSERT_TRUE(watch->watch(folder.path().string()));

        // The kernel queues the events before the call returns: what is ready now is all of them.
        std::ofstream(folder / "a.json", std::ios::app) << " ";
        testsupport::settle(io);
        EXPECT_EQ(changes, c.afterWrite);
        ASSERT_EQ(::chmod((folder / "a.json").c_str(), 0600), 0);
        testsupport::settle(io);
        EXPECT_EQ(changes, c.afterChmod);
        // A new entry counts either way.
        std::ofstream(folder / "b.json") << "{}";
        ASSERT_TRUE(testsupport::runUntil(io, [&] { return changes == c.afterChmod + 1; }));
    }
}

TEST(FolderWatch, AFolderThatGoesEndsItsWatch) {
    struct Case {
        const char* name;
        bool waitForFolder;
        bool renamed;  // else removed
    };
    for (const Case& c : {Case{"removed, then waited for", true, false}, Case{"renamed, then refused", false, true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempFolder folder{"wendro-folder-watch"};
        const std::string watched = (folder / "watched").string();
        std::filesystem::create_directory(watched);
        asio::io_context io;
        int changes = 0;
        auto watch = FolderWatch::make(io.get_executor(), {.waitForFolder = c.waitForFolder}, [&] { ++changes; });
        ASSERT_TRUE(watch);
        ASSERT_TRUE(watch->watch(watched));
        EXPECT_EQ(watch->watchedFolder(), watched);

        if (c.renamed) std::filesystem::rename(watched, folder / "elsewhere");
        else std::filesystem::remove_all(watched);
        ASSERT_TRUE(testsupport::runUntil(io, [&] { return changes == 1; }));
        EXPECT_EQ(watch->watchedFolder(), "");
        // What goes on in the folder where it went is not watched any more.
        if (c.renamed) std::ofstream(folder / "elsewhere/a.json") << "{}";
        testsupport::settle(io);
        EXPECT_EQ(changes, 1);

        // Missing now: watched through its parent, or not at all.
        const bool again = watch->watch(watched);
        const int error = errno;
        EXPECT_EQ(again, c.waitForFolder);
        if (c.waitForFolder) EXPECT_EQ(watch->watchedFolder(), folder.path().string());
        else EXPECT_EQ(error, ENOENT);
    }
}

// A set of paths, each watched with its own entry: a program put in place or made executable,
// a folder made, removed or replaced by a link, a file written.
constexpr FolderWatch::Options pathSet{.contentChanges = true, .closedWritesOnly = true, .ownEntry = true};

TEST(FolderWatch, ChangesAtEachWatchedPathCountAndOthersDoNot) {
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
        auto watch = FolderWatch::make(io.get_executor(), pathSet, [&] { ++changes; });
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
TEST(FolderWatch, WatchingAgainMovesToTheFolderThatAppeared) {
    testsupport::TempFolder folder{"wendro-path-set-watch"};
    const fs::path bin = folder.path() / "prefix/bin";
    asio::io_context io;
    int changes = 0;
    auto watch = FolderWatch::make(io.get_executor(), pathSet, [&] { ++changes; });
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
