// Parsing git's "-z" output into changed files, patches, untracked files and the patch budget.
#include "WendroAgentCore/Worktrees/WorkingChangesParsing.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace wendro::testing {
namespace {

namespace P = WorkingChangesParsing;
using Status = ChangedFile::Status;
using namespace std::string_literals;

ChangedFile file(std::string path, Status status, std::optional<std::int64_t> added, std::optional<std::int64_t> removed,
                 std::optional<std::string> oldPath = std::nullopt, std::optional<bool> binary = std::nullopt) {
    ChangedFile f;
    f.path = std::move(path);
    f.status = status;
    f.added = added;
    f.removed = removed;
    f.oldPath = std::move(oldPath);
    f.binary = binary;
    return f;
}

TEST(WorkingChangesParsing, JoinsNumstatWithNameStatusForRenamesCopiesBinariesAndMissingCounts) {
    const std::string numstat =
        "3\t1\t\0old.txt\0new.txt\0"s  // a rename: its paths follow
        "-\t-\tpic.png\0"s             // binary
        "2\t0\ta.txt\0"s
        "9\t9\ta.txt\0"s  // a path's first entry counts
        "junk\0"s;        // not three parts
    const std::string nameStatus =
        "R087\0old.txt\0new.txt\0"s
        "M\0pic.png\0"s
        "A\0a.txt\0"s
        "C100\0a.txt\0copy.txt\0"s
        "D\0gone.txt\0"s
        "U\0both.txt\0"s
        "T\0kind.txt\0"s;
    EXPECT_EQ(P::parseChangedFiles(numstat, nameStatus),
              (std::vector<ChangedFile>{file("new.txt", Status::renamed, 3, 1, "old.txt"),
                                        file("pic.png", Status::modified, std::nullopt, std::nullopt, std::nullopt, true),
                                        file("a.txt", Status::added, 2, 0), file("copy.txt", Status::added, 0, 0),
                                        file("gone.txt", Status::deleted, 0, 0), file("both.txt", Status::conflicted, 0, 0),
                                        file("kind.txt", Status::modified, 0, 0)}));
    // A record cut short reads as empty strings and ends the walk.
    EXPECT_EQ(P::parseChangedFiles("", "R100\0only-old\0"s),
              (std::vector<ChangedFile>{file("", Status::renamed, 0, 0, "only-old")}));
}

TEST(WorkingChangesParsing, FilterOverridesSwitchOffEachFilterOnceAndRefuseWhatCannotBeSwitchedOff) {
    EXPECT_EQ(P::filterOverrides(""), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    const std::string config =
        "filter.lfs.clean\ngit-lfs clean -- %f\0filter.lfs.smudge\ngit-lfs smudge\0"s
        "filter.a.b.process\nx\0filter.nodot\0core.x\ny\0"s;
    EXPECT_EQ(P::filterOverrides(config),
              (std::optional<std::vector<std::string>>(std::vector<std::string>{
                  "-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c", "filter.lfs.required=false", "-c",
                  "filter.a.b.clean=", "-c", "filter.a.b.process=", "-c", "filter.a.b.required=false"})));
    std::string many;
    for (int i = 0; i < 32; ++i) many += "filter.f" + std::to_string(i) + ".clean\nx"s + '\0';
    EXPECT_EQ(P::filterOverrides(many)->size(), 32u * 6);
    EXPECT_EQ(P::filterOverrides(many + "filter.f32.clean\nx"s + '\0'), std::nullopt);
    EXPECT_EQ(P::filterOverrides("filter.a=b.clean\nx\0"s), std::nullopt);
}

TEST(WorkingChangesParsing, PatchesAttachByNewPathOrOldPathWithoutHeaders) {
    const std::string diff =
        "diff --git a/a.txt b/a.txt\nindex 1..2 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n"
        "diff --git a/with space.txt b/with space.txt\n--- a/with space.txt\t\n+++ b/with space.txt\t\n@@ -1 +1 @@\n-a\n+b"
        "\ndiff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n"
        "diff --git a/pic.png b/pic.png\nBinary files a/pic.png and b/pic.png differ\n";
    std::vector<ChangedFile> files{file("a.txt", Status::modified, 1, 1), file("with space.txt", Status::modified, 1, 1),
                                   file("gone.txt", Status::deleted, 0, 1), file("pic.png", Status::modified, {}, {})};
    files[3].patch = "stale";
    P::attachPatches(diff, files);
    EXPECT_EQ(files[0].patch, "@@ -1 +1 @@\n-x\n+y\n");
    EXPECT_EQ(files[1].patch, "@@ -1 +1 @@\n-a\n+b\n");  // a line feed added at the end
    EXPECT_EQ(files[2].patch, "@@ -1 +0,0 @@\n-bye\n");
    EXPECT_EQ(files[3].patch, std::nullopt);
}

struct UntrackedTest : ::testing::Test {
    testsupport::TempFolder folder{"wendro-untracked"};
    void write(const std::string& name, const std::string& bytes) { testsupport::writeFile(folder / name, bytes); }
    ChangedFile render(const std::string& name) { return P::renderUntracked(name, folder.str()); }
};

TEST_F(UntrackedTest, TextFilesBecomeAddedHunksAndEverythingElseIsBinaryOrTruncated) {
    write("two.txt", "one\ntwo");
    auto two = render("two.txt");
    EXPECT_EQ(two.status, Status::untracked);
    EXPECT_EQ(two.added, 2);
    EXPECT_EQ(two.removed, 0);
    EXPECT_EQ(two.patch, "@@ -0,0 +1,2 @@\n+one\n+two\n\\ No newline at end of file\n");

    write("lines.txt", "a\n\nb\n");
    EXPECT_EQ(render("lines.txt").patch, "@@ -0,0 +1,3 @@\n+a\n+\n+b\n");

    write("empty.txt", "");
    auto empty = render("empty.txt");
    EXPECT_EQ(empty.added, 0);
    EXPECT_EQ(empty.removed, 0);
    EXPECT_EQ(empty.patch, std::nullopt);

    write("nul.bin", "ab\0cd"s);
    write("latin1.txt", "caf\xe9\n");
    for (const char* name : {"nul.bin", "latin1.txt"}) {
        auto binary = render(name);
        EXPECT_EQ(binary.binary, true) << name;
        EXPECT_EQ(binary.added, std::nullopt) << name;
        EXPECT_EQ(binary.patch, std::nullopt) << name;
    }
    std::filesystem::create_symlink(folder / "two.txt", folder / "link.txt");
    EXPECT_EQ(render("link.txt").binary, true);
    EXPECT_EQ(render("missing.txt").binary, true);

    write("limit.txt", std::string(WorkingChangesParsing::maxUntrackedBytes - 1, 'x') + "\n");
    EXPECT_EQ(render("limit.txt").added, 1);
    write("over.txt", std::string(WorkingChangesParsing::maxUntrackedBytes + 1, 'x'));
    auto over = render("over.txt");
    EXPECT_EQ(over.truncated, true);
    EXPECT_EQ(over.added, std::nullopt);
    EXPECT_EQ(over.binary, std::nullopt);
}

ChangedFile withPatch(std::string path, std::string patch) {
    ChangedFile f = file(std::move(path), Status::modified, 0, 0);
    f.patch = std::move(patch);
    return f;
}

TEST(WorkingChangesParsing, ThePatchBudgetCutsAtALineEndAndDropsEverythingPastTheTotal) {
    std::string cut = std::string(199989, 'a') + "\n" + std::string(50010, 'b');  // last line feed at 199,990
    std::string exact(WorkingChanges::maxPatchBytes, 'c');
    auto files = P::applyPatchBudget({withPatch("cut", cut), withPatch("nolf", std::string(200001, 'x')),
                                      withPatch("exact", exact), file("none", Status::added, 0, 0)});
    EXPECT_EQ(files[0].patch->size(), 199990u);
    EXPECT_EQ(files[0].truncated, true);
    EXPECT_EQ(files[1].patch, "");
    EXPECT_EQ(files[1].truncated, true);
    EXPECT_EQ(files[2].patch, exact);
    EXPECT_EQ(files[2].truncated, std::nullopt);
    EXPECT_EQ(files[3].truncated, std::nullopt);

    std::vector<ChangedFile> many;
    for (int i = 0; i < 20; ++i) many.push_back(withPatch("f" + std::to_string(i), exact));
    many.push_back(withPatch("over", "z\n"));
    many.push_back(withPatch("empty", ""));
    many.push_back(withPatch("later", "y\n"));
    auto budgeted = P::applyPatchBudget(many);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(budgeted[i].patch, exact) << i;
    EXPECT_EQ(budgeted[20].patch, std::nullopt);
    EXPECT_EQ(budgeted[20].truncated, true);
    EXPECT_EQ(budgeted[21].patch, "");
    EXPECT_EQ(budgeted[21].truncated, std::nullopt);
    EXPECT_EQ(budgeted[22].patch, std::nullopt);
    EXPECT_EQ(budgeted[22].truncated, true);
}

}  // namespace
}  // namespace wendro::testing
