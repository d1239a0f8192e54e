#include "WendroAgentCore/Workspace/WorkspaceTrash.hpp"

#include "WendroProtocol/WorkspaceRequest.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFailureOf.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace wendro {
namespace {

using Code = WorkspaceFailure::Code;
using testsupport::failureOf;
namespace fs = std::filesystem;

using testsupport::readFile;
void touch(const fs::path& path) { testsupport::writeFile(path, "x"); }

TEST(WorkspaceTrash, TheHomeTrashTakesItemsOfItsOwnFileSystem) {
    testsupport::TempFolder folder{"wendro-trash"};
    EXPECT_EQ(WorkspaceTrash::context({}, "/home/u", systemClock()).homeTrash, "/home/u/.local/share/Trash");
    EXPECT_EQ(WorkspaceTrash::context({{"XDG_DATA_HOME", "relative"}}, "/home/u/", systemClock()).homeTrash,
              "/home/u/.local/share/Trash");
    auto context = WorkspaceTrash::context({}, (folder / "home").string(), systemClock());
    const fs::path trash = folder / "home/.local/share/Trash";

    fs::create_directories(folder / "docs");
    touch(folder / "docs/a b.txt");
    WorkspaceTrash::trash(context, (folder / "docs/a b.txt").string());
    EXPECT_FALSE(fs::exists(folder / "docs/a b.txt"));
    EXPECT_TRUE(fs::exists(trash / "files/a b.txt"));
    EXPECT_EQ(fs::status(folder / "home/.local").permissions() & fs::perms::all, fs::perms::owner_all);
    const std::string info = readFile(trash / "info/a b.txt.trashinfo");
    const std::string expectedPath = "Path=" + (folder / "docs").string() + "/a%20b.txt\n";
    EXPECT_TRUE(info.starts_with("[Trash Info]\n" + expectedPath)) << info;
    EXPECT_TRUE(info.find("\nDeletionDate=") != std::string::npos);
    EXPECT_EQ(info.size(), std::string("[Trash Info]\n").size() + expectedPath.size() +
                               std::string("DeletionDate=2024-05-01T09:03:07\n").size());

    // A second item of the same name gets the next free one; a link goes itself, its target stays.
    touch(folder / "docs/a b.txt");
    WorkspaceTrash::trash(context, (folder / "docs/a b.txt").string());
    EXPECT_TRUE(fs::exists(trash / "files/a b.2.txt"));
    EXPECT_TRUE(fs::exists(trash / "info/a b.2.txt.trashinfo"));
    touch(folder / "target");
    fs::create_symlink(folder / "target", folder / "docs/link");
    WorkspaceTrash::trash(context, (folder / "docs/link").string());
    EXPECT_TRUE(fs::is_symlink(trash / "files/link"));
    EXPECT_TRUE(fs::exists(folder / "target"));

    EXPECT_EQ(failureOf([&] { WorkspaceTrash::trash(context, (folder / "docs/missing").string()); }).code, Code::notFound);
    EXPECT_EQ(WorkspaceTrash::candidateName("report.pdf", 3), "report.3.pdf");
    EXPECT_EQ(WorkspaceTrash::candidateName("notes", 2), "notes.2");
    EXPECT_EQ(WorkspaceTrash::candidateName(".profile", 2), ".profile.2");
    EXPECT_NE(WorkspaceTrash::record("/x/\xC3\xA9", {}).find("Path=/x/%C3%A9\n"), std::string::npos);
}

TEST(WorkspaceTrash, AnotherFileSystemUsesTheTrashAtItsTop) {
    testsupport::TempFolder folder{"wendro-trash"};
    const std::string volume = (folder / "volume").string();
    fs::create_directories(folder / "volume/deep/er");
    touch(folder / "volume/deep/er/item");
    auto context = WorkspaceTrash::context({{"XDG_DATA_HOME", (folder / "data").string()}}, "/nonexistent", systemClock());
    // Everything below `volume` stands for a mounted file system of its own.
    context.deviceOf = [volume](const std::string& path) -> dev_t {
        return path == volume || path.starts_with(volume + "/") ? 2 : 1;
    };
    // A shared .Trash without the sticky bit is not used.
    fs::create_directories(folder / "volume/.Trash");
    ::chmod((folder / "volume/.Trash").c_str(), 0777);
    WorkspaceTrash::trash(context, volume + "/deep/er/item");
    const fs::path own = folder / ("volume/.Trash-" + std::to_string(::getuid()));
    EXPECT_TRUE(fs::exists(own / "files/item"));
    EXPECT_NE(readFile(own / "info/item.trashinfo").find("\nPath=deep/er/item\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "data/Trash"));  // made, but on the other device

    // With the sticky bit the shared one is.
    ::chmod((folder / "volume/.Trash").c_str(), 01777);
    touch(folder / "volume/deep/second");
    WorkspaceTrash::trash(context, volume + "/deep/second");
    EXPECT_TRUE(fs::exists(folder / ("volume/.Trash/" + std::to_string(::getuid())) / "files/second"));
}

TEST(WorkspaceTrash, AFailedMoveLeavesNoRecord) {
    testsupport::TempFolder folder{"wendro-trash"};
    // The trash lies inside the folder being trashed: the folder cannot move into itself.
    fs::create_directories(folder / "item/data");
    auto context = WorkspaceTrash::context({{"XDG_DATA_HOME", (folder / "item/data").string()}}, "/nonexistent", systemClock());
    EXPECT_EQ(failureOf([&] { WorkspaceTrash::trash(context, (folder / "item").string()); }).code, Code::invalid);
    EXPECT_TRUE(fs::exists(folder / "item/data/Trash/info"));
    EXPECT_TRUE(fs::is_empty(folder / "item/data/Trash/info"));
    EXPECT_TRUE(fs::is_empty(folder / "item/data/Trash/files"));
}

}  // namespace
}  // namespace wendro
