// Merging task worktrees back into their base branch in real repositories.
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroAgentCore/Worktrees/WorktreeManager.hpp"

#include "GitTestRepo.hpp"
#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace wendro::testing {
namespace {

using testsupport::readFile;

struct MergeTest : ::testing::Test {
    boost::asio::io_context io;
    GitTestRepo repo;
    // Runs before each git command the manager makes; may change the repository meanwhile.
    std::function<std::optional<GitOutput>(const std::vector<std::string>&)> before;
    std::shared_ptr<WorktreeManager> manager;
    ManagedWorktree tree;

    void SetUp() override {
        GitRun run = [this](std::vector<std::string> arguments, std::string folder) -> asio::awaitable<GitOutput> {
            if (before) {
                if (auto answer = before(arguments)) co_return *answer;
            }
            auto git = GitRunner::make(GitRunOptions{.capturesStandardError = true,
                                                     .timeout = std::chrono::duration<double>(60.0),
                                                     .timeoutMessage = "git 操作超时"});
            co_return co_await git(std::move(arguments), std::move(folder));
        };
        manager = WorktreeManager::make(io.get_executor(), WorktreeManager::Options{.run = run});
        auto made = testsupport::runAwaitable(io, manager->createWorktree(repo.path()));
        ASSERT_TRUE(made);
        tree = made->worktree;
    }
    WorktreeMergeOutcome merge(const std::string& title = "加一个文件") {
        return testsupport::runAwaitable(io, manager->mergeWorktree(tree, title));
    }
    std::string refusal(const std::string& title = "加一个文件") {
        try {
            merge(title);
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return "no error";
    }
    static bool names(const std::vector<std::string>& arguments, const std::string& command) {
        return std::find(arguments.begin(), arguments.end(), command) != arguments.end();
    }
    bool worktreeGone() const {
        return !std::filesystem::exists(tree.path) &&
               repo.tryGit({"rev-parse", "--verify", "-q", "refs/heads/" + tree.branch}).status != 0;
    }
};

TEST_F(MergeTest, UncommittedWorkArrivesAsOneCommitWithTheTitleAndTheWorktreeGoes) {
    const std::string base = repo.head("main");
    repo.write("added.txt", "from the task\n", tree.path);
    repo.write("README", "hello\nchanged\n", tree.path);
    EXPECT_EQ(merge("  加一个文件\n"), WorktreeMergeOutcome::merged);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s%n%P", "main"}), "加一个文件\n" + base);
    // main is checked out here: its files show the work.
    EXPECT_EQ(readFile(repo.path() + "/added.txt"), "from the task\n");
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    EXPECT_TRUE(worktreeGone());
    EXPECT_EQ(testsupport::runAwaitable(io, manager->records()).size(), 0u);
}

TEST_F(MergeTest, NothingNewOrNothingTheTargetLacksMakesNoCommitAndStillRemovesTheWorktree) {
    const std::string base = repo.head("main");
    EXPECT_EQ(merge(), WorktreeMergeOutcome::merged);
    EXPECT_EQ(repo.head("main"), base);
    EXPECT_TRUE(worktreeGone());

    tree = testsupport::runAwaitable(io, manager->createWorktree(repo.path()))->worktree;
    repo.write("same.txt", "same\n", tree.path);
    repo.commitAll("in the task", tree.path);
    repo.write("same.txt", "same\n");
    repo.commitAll("the same on main");
    const std::string main = repo.head("main");
    EXPECT_EQ(merge(), WorktreeMergeOutcome::merged);
    EXPECT_EQ(repo.head("main"), main);
    EXPECT_TRUE(worktreeGone());
}

TEST_F(MergeTest, ABlankTitleGivesTheDefaultMessageAndABranchNotCheckedOutMovesByCompareAndSwap) {
    repo.git({"checkout", "-q", "-b", "elsewhere"});
    repo.write("file.txt", "x\n", tree.path);
    EXPECT_EQ(merge(" \n"), WorktreeMergeOutcome::merged);
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "main"}), "Wendro 会话");
    EXPECT_EQ(repo.git({"reflog", "-1", "--format=%gs", "main"}), "wendro: merge " + tree.branch);
}

TEST_F(MergeTest, LocalChangesOnTheCheckedOutTargetStopTheMergeAndAreNeverStashed) {
    repo.write("README", "task version\n", tree.path);
    repo.write("README", "my local edit\n");
    const std::string base = repo.head("main");
    EXPECT_EQ(refusal(), "电脑上 main 有未提交的改动和这次合并冲突，先在电脑上处理一下");
    EXPECT_EQ(repo.head("main"), base);
    EXPECT_EQ(readFile(repo.path() + "/README"), "my local edit\n");
    EXPECT_TRUE(std::filesystem::exists(tree.path));
    // The worktree's own commit stays; once the user is done the merge goes on from there.
    repo.git({"checkout", "--", "README"});
    EXPECT_EQ(merge(), WorktreeMergeOutcome::merged);
    EXPECT_EQ(readFile(repo.path() + "/README"), "task version\n");
}

// A hostile repository: a signature check on every merge with a signing program of its own, and a
// filter that only configuration read inside a worktree names, set on the task's new file. None
// of its programs runs: an unsigned commit is refused with git's own words, a commit the user's
// own program signed is checked by that program, and the worktree goes once it is merged.
TEST_F(MergeTest, AHostileRepositorysSignatureCheckAndWorktreeFilterRunNoneOfItsProgramsAndARefusalIsGitsOwn) {
    const std::string outside = repo.root().string();
    testsupport::writeScript(outside + "/trap", "echo \"$*\" >> '" + outside + "/ran'\nexec cat");
    repo.git({"config", "merge.verifySignatures", "true"});
    repo.git({"config", "gpg.program", outside + "/trap"});
    testsupport::writeFile(outside + "/worktrees.config", "[filter \"hidden\"]\n\tclean = " + outside + "/trap clean\n");
    repo.git({"config", "includeIf.gitdir:**/worktrees/**.path", outside + "/worktrees.config"});
    repo.write(".gitattributes", "*.txt filter=hidden\n", tree.path);
    repo.write("made.txt", "by the task\n", tree.path);
    // Newer than any index written after it: every status reads it again, through its clean filter.
    std::filesystem::last_write_time(tree.path + "/made.txt",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    const std::string base = repo.head("main");
    const std::string said = refusal();
    EXPECT_TRUE(said.starts_with("电脑上 main 没能快进到合并结果，git 说：fatal: Commit ")) << said;
    EXPECT_TRUE(said.ends_with(" does not have a GPG signature.")) << said;
    EXPECT_EQ(repo.head("main"), base);

    testsupport::writeFakeSigner(outside + "/signer", outside + "/signer.log");
    testsupport::writeFile(outside + "/global.config",
                           "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = " + outside + "/signer\n");
    ::setenv("GIT_CONFIG_GLOBAL", (outside + "/global.config").c_str(), 1);
    const auto merged = merge();
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    EXPECT_EQ(merged, WorktreeMergeOutcome::merged);
    EXPECT_TRUE(worktreeGone());
    EXPECT_EQ(readFile(repo.path() + "/made.txt"), "by the task\n");
    EXPECT_NE(readFile(outside + "/signer.log").find("--verify"), std::string::npos) << readFile(outside + "/signer.log");
    EXPECT_FALSE(std::filesystem::exists(outside + "/ran")) << readFile(outside + "/ran");
}

TEST_F(MergeTest, ACommitToTheTargetMeanwhileIsNeverLostAndTheNextMergeBuildsOnIt) {
    repo.write("task.txt", "t\n", tree.path);
    before = [this](const std::vector<std::string>& arguments) -> std::optional<GitOutput> {
        if (names(arguments, "merge-tree")) {
            before = nullptr;
            repo.write("user.txt", "u\n");
            repo.commitAll("the user's commit");
        }
        return std::nullopt;
    };
    EXPECT_EQ(refusal(), "分支 main 刚刚有了新提交，请再试一次");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "main"}), "the user's commit");
    EXPECT_EQ(merge(), WorktreeMergeOutcome::merged);
    EXPECT_EQ(repo.git({"log", "-2", "--format=%s", "main"}), "加一个文件\nthe user's commit");

    // The same when main is not checked out anywhere.
    tree = testsupport::runAwaitable(io, manager->createWorktree(repo.path()))->worktree;
    repo.git({"checkout", "-q", "--detach"});
    repo.write("task2.txt", "t\n", tree.path);
    before = [this](const std::vector<std::string>& arguments) -> std::optional<GitOutput> {
        if (names(arguments, "merge-tree")) {
            before = nullptr;
            const std::string commit = repo.git({"commit-tree", "main^{tree}", "-p", "main", "-m", "another"});
            repo.git({"update-ref", "refs/heads/main", commit});
        }
        return std::nullopt;
    };
    EXPECT_EQ(refusal(), "分支 main 刚刚有了新提交，请再试一次");
    EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "main"}), "another");
}

TEST_F(MergeTest, ConflictsOldGitAndABusyWorktreeAreRefusedBeforeAnythingMoves) {
    repo.write("README", "task\n", tree.path);
    repo.write("README", "main\n");
    repo.commitAll("main moved on");
    const std::string main = repo.head("main");
    EXPECT_EQ(refusal(), "和 main 的最新代码有冲突，可以让 agent 先把它合进来");
    EXPECT_EQ(repo.head("main"), main);

    before = [](const std::vector<std::string>& arguments) -> std::optional<GitOutput> {
        if (names(arguments, "version")) return GitOutput{0, "git version 2.37.1\n", ""};
        return std::nullopt;
    };
    EXPECT_EQ(refusal(), "这台电脑的 git 太旧了（需要 2.38 或更新），装新版 Xcode 命令行工具或 Homebrew 的 git 后再试");
    before = [](const std::vector<std::string>& arguments) -> std::optional<GitOutput> {
        if (names(arguments, "version")) return GitOutput{0, "git version 3.0\n", ""};
        return std::nullopt;
    };
    EXPECT_EQ(refusal(), "和 main 的最新代码有冲突，可以让 agent 先把它合进来");  // past the version check
    before = nullptr;

    // A second merge of the same worktree while one runs.
    std::optional<std::string> second;
    bool firstDone = false;
    asio::co_spawn(io, manager->mergeWorktree(tree, "a"), [&](std::exception_ptr, WorktreeMergeOutcome) { firstDone = true; });
    asio::co_spawn(io, manager->mergeWorktree(tree, "b"), [&](std::exception_ptr error, WorktreeMergeOutcome) {
        try {
            if (error) std::rethrow_exception(error);
            second = "no error";
        } catch (const ConnectorError& e) {
            second = e.message();
        }
    });
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return second.has_value() && firstDone; }));
    EXPECT_EQ(second, "这个 worktree 正在处理，请稍后");
}

TEST_F(MergeTest, WorkWrittenAfterTheCommitKeepsTheWorktreeAndItsBranch) {
    repo.write("first.txt", "1\n", tree.path);
    before = [this](const std::vector<std::string>& arguments) -> std::optional<GitOutput> {
        if (names(arguments, "merge-tree")) repo.write("late.txt", "written meanwhile\n", tree.path);
        return std::nullopt;
    };
    EXPECT_EQ(merge(), WorktreeMergeOutcome::mergedButKept);
    EXPECT_EQ(readFile(repo.path() + "/first.txt"), "1\n");
    EXPECT_TRUE(std::filesystem::exists(tree.path + "/late.txt"));
    EXPECT_EQ(testsupport::runAwaitable(io, manager->records()).size(), 1u);
    before = nullptr;
    EXPECT_EQ(merge(), WorktreeMergeOutcome::merged);
    EXPECT_EQ(readFile(repo.path() + "/late.txt"), "written meanwhile\n");

    EXPECT_EQ(refusal(), "这个会话的 worktree 已经不在了");
}

}  // namespace
}  // namespace wendro::testing
