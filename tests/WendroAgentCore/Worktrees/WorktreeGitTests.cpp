// The worktree plumbing's parsers and git-state checks.
#include "WendroAgentCore/Worktrees/WorktreeGit.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace wendro::testing {
namespace {

using namespace std::string_literals;
using Checkout = WorktreeGit::Checkout;

TEST(WorktreeGit, ParsesThePorcelainWorktreeList) {
    const std::string listing =
        "branch refs/heads/stray\0"s
        "worktree /repo\0HEAD 1111\0branch refs/heads/main\0\0"s
        "worktree /repo/.claude/worktrees/abc\0HEAD 2222\0detached\0\0"s
        "worktree /bare\0bare\0\0"s
        "worktree /last\0HEAD 3333\0branch refs/heads/wendro/abc\0locked\0"s;
    EXPECT_EQ(WorktreeGit::parseCheckouts(listing), (std::vector<Checkout>{{"/repo", "refs/heads/main"},
                                                                           {"/repo/.claude/worktrees/abc", std::nullopt},
                                                                           {"/bare", std::nullopt},
                                                                           {"/last", "refs/heads/wendro/abc"}}));
    EXPECT_EQ(WorktreeGit::parseCheckouts("worktree /only"), (std::vector<Checkout>{{"/only", std::nullopt}}));
}

TEST(WorktreeGit, ReadsTheVersionNumbersGitPrints) {
    const std::vector<std::pair<std::string, std::vector<int>>> cases{
        {"git version 2.39.5", {2, 39, 5}},
        {"git version 2.40.0.windows.1", {2, 40, 0}},
        {"git version 2.38.0.rc1", {2, 38, 0}},
        {"git  version   3.0", {3, 0}},
        {"git version 2", {2}},
        {"git version", {}},
        {"git version x.1", {}},
    };
    for (const auto& [text, numbers] : cases) EXPECT_EQ(WorktreeGit::versionNumbers(text), numbers) << text;
}

TEST(WorktreeGit, TellsOperationsUnderWayFromGitsStateFiles) {
    testsupport::TempFolder git{"wendro-gitdir"};
    EXPECT_FALSE(WorktreeGit::isOperationInProgress(git.str()));
    std::filesystem::create_directories(git / "rebase-apply");
    EXPECT_TRUE(WorktreeGit::isOperationInProgress(git.str()));

    std::filesystem::create_directories(git / "rebase-merge");
    std::ofstream(git / "rebase-merge/head-name") << "refs/heads/main\n";
    EXPECT_TRUE(WorktreeGit::isRebasingOrBisecting("main", git.str()));
    EXPECT_FALSE(WorktreeGit::isRebasingOrBisecting("other", git.str()));

    testsupport::TempFolder common{"wendro-common"};
    EXPECT_FALSE(WorktreeGit::isBranchBusyElsewhere("main", common.str()));
    std::filesystem::create_directories(common / "worktrees/one");
    std::ofstream(common / "worktrees/one/BISECT_START") << "topic\n";
    EXPECT_TRUE(WorktreeGit::isBranchBusyElsewhere("topic", common.str()));
    EXPECT_FALSE(WorktreeGit::isBranchBusyElsewhere("main", common.str()));
}

TEST(WorktreeGit, AFailureNamesItsExitStatusOrTheLockedIndex) {
    EXPECT_EQ(WorktreeGit::failureMessage(GitOutput{128, "", "fatal: nope"}, "建 worktree 失败"),
              "建 worktree 失败（git 退出码 128）");
    EXPECT_EQ(WorktreeGit::failureMessage(GitOutput{128, "", "fatal: Unable to create '/r/.git/index.lock': File exists."},
                                          "建 worktree 失败"),
              "仓库正被别的 git 操作占用（index.lock），稍后再试");
}

}  // namespace
}  // namespace wendro::testing
