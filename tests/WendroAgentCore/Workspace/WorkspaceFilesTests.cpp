#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include "WendroAgentCore/Workspace/WorkspaceFailureOf.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

using Code = WorkspaceFailure::Code;
namespace fs = std::filesystem;

using testsupport::failureOf;

using testsupport::readFile;
using testsupport::writeFile;

std::vector<std::string> names(const WorkspaceListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(e.name);
    return out;
}

TEST(WorkspaceFiles, PathsAreResolvedByTextAndErrnosNamed) {
    struct Case {
        const char* path;
        const char* resolved;
    } cases[] = {{"/", "/"}, {"/a//b/./c/../", "/a/b"}, {"/..", "/"}, {"/../..", "/"}, {"//", "/"}};
    for (const auto& c : cases) EXPECT_EQ(WorkspaceFiles::resolve(c.path), c.resolved) << c.path;
    for (std::string bad : {std::string(), std::string("a/b"), std::string("/a\0b", 4)})
        EXPECT_EQ(failureOf([&] { WorkspaceFiles::resolve(bad); }), WorkspaceFailure(Code::invalid));
    EXPECT_EQ(WorkspaceFiles::errnoFailure(EROFS), WorkspaceFailure(Code::denied));
    EXPECT_EQ(WorkspaceFiles::errnoFailure(ENOSPC), WorkspaceFailure(Code::failed, "no space"));
    EXPECT_EQ(WorkspaceFiles::errnoFailure(EIO), WorkspaceFailure(Code::failed, "errno 5"));
}

TEST(WorkspaceFiles, ListingsPutFoldersFirstAndKeepWhatCannotBeRead) {
    testsupport::TempFolder folder;
    for (const char* name : {"B", "a", "A", ".env"}) writeFile(folder / name, "x");
    fs::create_directory(folder / "C");
    fs::create_symlink(folder / "C", folder / "to-dir");
    fs::create_symlink(folder / "missing", folder / "dangling");
    writeFile(folder / std::string("bad\xff", 4), "x");
    const WorkspaceFiles files;
    auto listing = files.list(folder.path().string() + "/", false);
    EXPECT_EQ(listing.path, folder.path().string());
    EXPECT_EQ(names(listing), (std::vector<std::string>{"C", "to-dir", "A", "a", "B", "bad\xef\xbf\xbd", "dangling"}));
    const auto& link = listing.entries[1];
    EXPECT_EQ(link.kind, WorkspaceEntry::Kind::dir);
    EXPECT_EQ(link.link, true);
    const auto& bad = listing.entries[5];
    EXPECT_EQ(bad.undecodable, true);
    EXPECT_EQ(bad.mtimeMs, 0);
    const auto& dangling = listing.entries[6];
    EXPECT_EQ(dangling.kind, WorkspaceEntry::Kind::other);
    EXPECT_EQ(dangling.link, true);
    EXPECT_FALSE(dangling.size);
    EXPECT_NE(dangling.mtimeMs, 0);
    EXPECT_EQ(listing.entries[2].size, 1);
    EXPECT_FALSE(listing.entries[2].hidden);

    auto withHidden = files.list(folder.path().string(), true);
    EXPECT_EQ(withHidden.entries.size(), 8u);
    EXPECT_EQ(withHidden.entries[2].name, ".env");
    EXPECT_EQ(withHidden.entries[2].hidden, true);

    EXPECT_EQ(failureOf([&] { files.list((folder / "A").string(), false); }), WorkspaceFailure(Code::notDirectory));
    EXPECT_EQ(failureOf([&] { files.list((folder / "none").string(), false); }), WorkspaceFailure(Code::notFound));
}

TEST(WorkspaceFiles, ListingsStopAtFiveThousand) {
    testsupport::TempFolder folder;
    for (int i = 0; i < 5'000; ++i) writeFile(folder / ("f" + std::to_string(i)), "");
    const WorkspaceFiles files;
    EXPECT_FALSE(files.list(folder.path().string(), false).truncated);
    writeFile(folder / "one-more", "");
    auto listing = files.list(folder.path().string(), false);
    EXPECT_EQ(listing.entries.size(), 5'000u);
    EXPECT_EQ(listing.truncated, true);
}

TEST(WorkspaceFiles, WritesAreAtomicCheckedAndKeepLinksAndModes) {
    testsupport::TempFolder folder;
    const WorkspaceFiles files;
    const auto file = folder / "notes.txt";
    auto stamp = files.write(file.string(), "first", std::nullopt);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(stamp.size, 5);

    // A stamp that no longer holds: nothing changes and no temporary file is left.
    auto conflict = failureOf([&] { files.write(file.string(), "second", WorkspaceFileStamp{stamp.mtimeMs, 4}); });
    EXPECT_EQ(conflict.code, Code::conflict);
    EXPECT_EQ(conflict.current, stamp);
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    stamp = files.write(file.string(), "second", stamp);
    EXPECT_EQ(readFile(file), "second");

    // Through a link: the target is replaced with its permission bits, the link stays.
    ::chmod(file.c_str(), 0640);
    fs::create_symlink(file, folder / "link");
    files.write((folder / "link").string(), "third", std::nullopt);
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_EQ(readFile(file), "third");
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    struct Case {
        const char* name;
        std::string path;
        std::string data;
        std::optional<WorkspaceFileStamp> expect;
        WorkspaceFailure expected;
    } cases[] = {
        {"too large", file.string(), std::string(1'000'001, 'x'), std::nullopt, WorkspaceFailure(Code::tooLarge)},
        {"a folder", folder.path().string(), "x", std::nullopt, WorkspaceFailure(Code::invalid, "not a regular file")},
        {"missing folder", (folder / "no/such.txt").string(), "x", std::nullopt, WorkspaceFailure(Code::notFound)},
        {"expected but gone", (folder / "gone.txt").string(), "x", WorkspaceFileStamp{1, 1}, WorkspaceFailure(Code::notFound)},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf([&] { files.write(c.path, c.data, c.expect); }), c.expected) << c.name;
    EXPECT_NO_THROW(files.write(file.string(), std::string(1'000'000, 'x'), std::nullopt));
}

TEST(WorkspaceFiles, CreatingRenamingAndTrashingNeverReplace) {
    testsupport::TempFolder folder;
    std::vector<std::string> trashed;
    const WorkspaceFiles files([&](const std::string& path) { trashed.push_back(path); });
    const std::string a = (folder / "a").string(), b = (folder / "b").string();
    files.create(a);
    EXPECT_EQ(failureOf([&] { files.create(a); }), WorkspaceFailure(Code::exists));
    files.makeDirectory((folder / "dir").string());
    EXPECT_EQ(failureOf([&] { files.makeDirectory((folder / "dir").string()); }), WorkspaceFailure(Code::exists));
    files.create(b);
    EXPECT_EQ(failureOf([&] { files.rename(a, b); }), WorkspaceFailure(Code::exists));
    files.rename(a, (folder / "c").string());
    EXPECT_TRUE(fs::exists(folder / "c"));

    EXPECT_EQ(failureOf([&] { files.trash("/"); }), WorkspaceFailure(Code::invalid));
    EXPECT_EQ(failureOf([&] { files.trash((folder / "none").string()); }), WorkspaceFailure(Code::notFound));
    files.trash(b + "/.");
    EXPECT_EQ(trashed, (std::vector<std::string>{b}));

    writeFile(folder / "upload.tmp", "data");
    EXPECT_FALSE(WorkspaceFiles::landUpload((folder / "upload.tmp").string(), b));
    EXPECT_EQ(readFile(b), "");
    EXPECT_TRUE(WorkspaceFiles::landUpload((folder / "upload.tmp").string(), (folder / "landed").string()));
    EXPECT_EQ(readFile(folder / "landed"), "data");
    EXPECT_FALSE(fs::exists(folder / "upload.tmp"));

    auto [fd, header] = files.openForReading((folder / "landed").string());
    EXPECT_TRUE(fd);
    EXPECT_EQ(header.size, 4);
    EXPECT_EQ(header.contentType, "application/octet-stream");
    EXPECT_EQ(failureOf([&] { files.openForReading(folder.path().string()); }),
              WorkspaceFailure(Code::invalid, "not a regular file"));
}

}  // namespace
}  // namespace wendro
