// The working changes of real repositories: what is compared against, what is listed, and how
// the document stays within its limits.
#include "WendroAgentCore/Worktrees/WorkingChangesReader.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include "GitTestRepo.hpp"
#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro::testing {
namespace {

using Status = ChangedFile::Status;

struct ReaderTest : ::testing::Test {
    boost::asio::io_context io;
    GitTestRepo repo;
    Clock::WallTime now = Clock::WallTime(std::chrono::seconds(1767225600));  // 2026-01-01T00:00:00Z

    WorkingChanges read(const std::string& folder, std::optional<ManagedWorktree> worktree = std::nullopt,
                        GitRun run = WorkingChangesReader::defaultRun()) {
        WorkingChangesReader reader(std::move(run), [this] { return now; });
        return testsupport::runAwaitable(io, reader.read(folder, std::move(worktree)));
    }
    std::string failure(const std::string& folder) {
        try {
            read(folder);
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return "no error";
    }
    const ChangedFile* find(const WorkingChanges& changes, const std::string& path) {
        for (const auto& f : changes.files)
            if (f.path == path) return &f;
        return nullptr;
    }
};

TEST_F(ReaderTest, ASubfolderShowsItsOwnChangesRelativeToItWithRenamesBinariesAndUntrackedFiles) {
    repo.write("app/keep.txt", "one\ntwo\nthree\n");
    repo.write("app/old name.txt", "a fairly long line that git can recognise after a rename\n");
    repo.write("app/gone.txt", "bye\n");
    repo.write("app/pic.bin", std::string("\0\1\2", 3));
    repo.write("outside.txt", "x\n");
    repo.commitAll("base");
    repo.write("app/keep.txt", "one\n2\nthree\n");
    repo.git({"mv", "app/old name.txt", "app/new name.txt"});
    std::filesystem::remove(repo.path() + "/app/gone.txt");
    repo.write("app/pic.bin", std::string("\0\3", 2));
    repo.write("app/sub/fresh.txt", "new\n");
    repo.write("outside.txt", "changed\n");

    auto changes = read(repo.path() + "/app");
    EXPECT_EQ(changes.directory, repo.path() + "/app");
    EXPECT_EQ(changes.branch, "main");
    EXPECT_EQ(changes.generatedAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(changes.mergeTarget, std::nullopt);
    std::vector<std::string> paths;
    for (const auto& f : changes.files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"gone.txt", "keep.txt", "new name.txt", "pic.bin", "sub/fresh.txt"}));
    EXPECT_EQ(changes.totalFiles, 5);

    const auto* keep = find(changes, "keep.txt");
    EXPECT_EQ(keep->status, Status::modified);
    EXPECT_EQ(keep->added, 1);
    EXPECT_EQ(keep->removed, 1);
    EXPECT_EQ(keep->patch, "@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");
    const auto* renamed = find(changes, "new name.txt");
    EXPECT_EQ(renamed->status, Status::renamed);
    EXPECT_EQ(renamed->oldPath, "old name.txt");
    EXPECT_EQ(find(changes, "gone.txt")->status, Status::deleted);
    EXPECT_EQ(find(changes, "gone.txt")->patch, "@@ -1 +0,0 @@\n-bye\n");
    EXPECT_EQ(find(changes, "pic.bin")->binary, true);
    EXPECT_EQ(find(changes, "pic.bin")->patch, std::nullopt);
    EXPECT_EQ(find(changes, "sub/fresh.txt")->status, Status::untracked);
    EXPECT_EQ(find(changes, "sub/fresh.txt")->patch, "@@ -0,0 +1,1 @@\n+new\n");

    // A clean folder has no files.
    repo.commitAll("all");
    EXPECT_EQ(read(repo.path()).totalFiles, 0);
}

TEST_F(ReaderTest, WithoutACommitEverythingIsComparedWithTheEmptyTree) {
    GitTestRepo fresh(false);
    fresh.write("staged.txt", "s\n");
    fresh.git({"add", "staged.txt"});
    fresh.write("loose.txt", "l\n");
    ManagedWorktree worktree{fresh.path(), fresh.path(), "wendro/x", "main", ""};
    auto changes = read(fresh.path(), worktree);
    ASSERT_EQ(changes.files.size(), 2u);
    EXPECT_EQ(changes.files[0].path, "loose.txt");
    EXPECT_EQ(changes.files[0].status, Status::untracked);
    EXPECT_EQ(changes.files[1].path, "staged.txt");
    EXPECT_EQ(changes.files[1].status, Status::added);
    EXPECT_EQ(changes.files[1].patch, "@@ -0,0 +1 @@\n+s\n");
    EXPECT_EQ(changes.mergeTarget, std::nullopt);
}

TEST_F(ReaderTest, AWorktreeIsComparedWithItsMergeBaseOrItsBaseCommitWhenTheBranchIsGone) {
    const std::string base = repo.head();
    repo.git({"checkout", "-q", "-b", "work"});
    repo.write("done.txt", "committed in the task\n");
    repo.commitAll("task work");
    repo.write("README", "hello\nmore\n");
    ManagedWorktree worktree{repo.path(), repo.path(), "work", "main", base};

    auto changes = read(repo.path(), worktree);
    EXPECT_EQ(changes.branch, "work");
    EXPECT_EQ(changes.mergeTarget, "main");
    ASSERT_EQ(changes.files.size(), 2u);  // the task's commit and its uncommitted change
    EXPECT_EQ(changes.files[1].path, "done.txt");

    worktree.baseBranch = "vanished";
    auto fallback = read(repo.path(), worktree);
    EXPECT_EQ(fallback.mergeTarget, std::nullopt);
    EXPECT_EQ(fallback.files.size(), 2u);

    // Without a worktree only what is not committed shows.
    EXPECT_EQ(read(repo.path()).files.size(), 1u);
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(read(repo.path()).branch, std::nullopt);
}

TEST_F(ReaderTest, OnlyThreeHundredFilesAreKeptInPathOrderAndAFailedPatchLeavesTheCounts) {
    for (int i = 0; i < 301; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        repo.write(name, "x\n");
    }
    auto changes = read(repo.path());
    EXPECT_EQ(changes.totalFiles, 301);
    ASSERT_EQ(changes.files.size(), 300u);
    EXPECT_EQ(changes.files.front().path, "f000.txt");
    EXPECT_EQ(changes.files.back().path, "f299.txt");

    repo.commitAll("many");
    repo.write("f001.txt", "y\n");
    GitRun failingPatch = [](std::vector<std::string> arguments, std::string folder) -> asio::awaitable<GitOutput> {
        if (std::find(arguments.begin(), arguments.end(), "-U3") != arguments.end()) co_return GitOutput{1, "", ""};
        co_return co_await WorkingChangesReader::defaultRun()(std::move(arguments), std::move(folder));
    };
    auto withoutPatch = read(repo.path(), std::nullopt, failingPatch);
    ASSERT_EQ(withoutPatch.files.size(), 1u);
    EXPECT_EQ(withoutPatch.files[0].added, 1);
    EXPECT_EQ(withoutPatch.files[0].patch, std::nullopt);
}

TEST_F(ReaderTest, RefusesFoldersOutsideARepositoryAndFiltersThatCannotBeSwitchedOff) {
    EXPECT_EQ(failure(repo.root().string()), "这个目录不是 git 仓库");
    // A configured filter is switched off, so its command never runs.
    repo.git({"config", "filter.evil.clean", "touch " + repo.root().string() + "/ran; cat"});
    repo.git({"config", "filter.evil.required", "true"});
    repo.write(".gitattributes", "*.txt filter=evil\n");
    repo.write("a.txt", "a\n");
    repo.git({"add", "-A"});  // the real clean filter runs here, once
    std::filesystem::remove(repo.root() / "ran");
    repo.write("a.txt", "b\n");
    auto changes = read(repo.path());
    EXPECT_FALSE(std::filesystem::exists(repo.root() / "ran"));
    EXPECT_EQ(changes.totalFiles, 2);
    repo.git({"config", "filter.a=b.clean", "cat"});
    EXPECT_EQ(failure(repo.path()), "这个仓库配置了没法安全关掉的 git 过滤器（filter），不读改动");
}

}  // namespace
}  // namespace wendro::testing
