#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include "WendroConnectorKit/StoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {
using storetest::modeOf;
using storetest::TempFolder;

TEST(AtomicFile, WritesPrivateFileInPrivateFoldersAndReadsItBack) {
    TempFolder tmp;
    auto file = tmp / "data/wendro/artifacts.json";
    ::umask(022);
    AtomicFile::write(file, "{\"a\":1}");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(tmp / "data/wendro"), 0700u);
    EXPECT_EQ(modeOf(tmp / "data"), 0700u);
    EXPECT_EQ(AtomicFile::read(file), "{\"a\":1}");

    // Replacing keeps the mode and leaves no temporary file behind.
    AtomicFile::write(file, "second");
    EXPECT_EQ(AtomicFile::read(file), "second");
    EXPECT_EQ(modeOf(file), 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp / "data/wendro")) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, ReplacesAWorldReadableFileWithAPrivateOne) {
    TempFolder tmp;
    auto file = tmp / "data/hidden-tasks.json";
    storetest::writeFile(file, "old");
    ::chmod(file.c_str(), 0644);
    ::chmod((tmp / "data").c_str(), 0755);
    AtomicFile::write(file, "new");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(tmp / "data"), 0755u);  // an existing folder is left as it is
    EXPECT_EQ(AtomicFile::read(file), "new");
}

TEST(AtomicFile, LeavesASharedFolderOpen) {
    TempFolder tmp;
    for (mode_t shared : {01777u, 0777u}) {
        auto dir = tmp / ("shared-" + std::to_string(shared));
        std::filesystem::create_directory(dir);
        ::chmod(dir.c_str(), shared);
        AtomicFile::write(dir / "file.json", "x");
        EXPECT_EQ(modeOf(dir), shared);
        EXPECT_EQ(modeOf(dir / "file.json"), 0600u);
    }
}

TEST(AtomicFile, FailsWhereAPlainFileStandsForTheFolderAndLeavesTheOldFile) {
    TempFolder tmp;
    storetest::writeFile(tmp / "blocker", "x");
    EXPECT_THROW(AtomicFile::write(tmp / "blocker/file.json", "y"), std::system_error);
    EXPECT_EQ(storetest::readFile(tmp / "blocker"), "x");
}

TEST(AtomicFile, MissingOrFolderReadsAsNothing) {
    TempFolder tmp;
    EXPECT_EQ(AtomicFile::read(tmp / "nope"), std::nullopt);
    EXPECT_EQ(AtomicFile::read(tmp.path()), std::nullopt);
}

// The daemon sweeps temporaries at start while `wendro up` may be writing its hook script into the
// same folder: a write in progress is no leftover.
TEST(AtomicFile, ASweepLeavesWritesInProgressAlone) {
    TempFolder tmp;
    const auto folder = tmp / "data";
    const auto file = folder / "wendro-claude-hook.sh";
    std::atomic<bool> writing{true};
    std::thread sweeper([&] {
        while (writing) AtomicFile::sweepTemporaries(folder);
    });
    std::string failure;
    for (int i = 0; i < 1000 && failure.empty(); ++i) {
        try {
            AtomicFile::write(file, "#!/bin/sh\n" + std::to_string(i), 0700);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    writing = false;
    sweeper.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(AtomicFile::read(file), "#!/bin/sh\n999");

    // A leftover nobody holds goes; one a live writer holds stays.
    const auto left = folder / ".settings-0b7a8f0e-2a4c-4d0e-9c51-6f7f0e1d2c3b.tmp";
    const auto held = folder / ".credentials-7c1e2d3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f.tmp";
    const int leftFd = ::open(left.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(leftFd, 0);
    ::close(leftFd);
    const int heldFd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(heldFd, 0);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);
    EXPECT_EQ(AtomicFile::sweepTemporaries(folder), 1u);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(held));
    ::close(heldFd);
    EXPECT_EQ(AtomicFile::sweepTemporaries(folder), 1u);
    EXPECT_FALSE(std::filesystem::exists(held));
}

}  // namespace
}  // namespace wendro
