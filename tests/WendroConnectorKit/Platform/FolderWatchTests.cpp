// FolderWatch on real folders: which changes count with and without content changes, and a
// watched folder that goes away.
#include "WendroConnectorKit/Platform/FolderWatch.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

using namespace wendro;
using namespace std::chrono_literals;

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

}  // namespace
