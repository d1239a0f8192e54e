#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "WendroConnectorKit/StoreTestSupport.hpp"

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

}  // namespace
}  // namespace wendro
