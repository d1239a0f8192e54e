// Task worktrees in real repositories: creation, the archive, lookup and removal.
#include "WendroAgentCore/Worktrees/WorktreeManager.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include "GitTestRepo.hpp"
#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace wendro::testing {
namespace {

using testsupport::readFile;

GitRun realRun() {
    return GitRunner::make(GitRunOptions{
        .capturesStandardError = true, .timeout = std::chrono::duration<double>(60.0), .timeoutMessage = "git 操作超时"});
}

struct ManagerTest : ::testing::Test {
    boost::asio::io_context io;
    GitTestRepo repo;
    std::filesystem::path archive = repo.root() / "data/wendro-worktrees.json";
    std::shared_ptr<WorktreeManager> manager = make();

    std::shared_ptr<WorktreeManager> make(std::optional<GitRun> run = std::nullopt, std::function<std::uint32_t()> bits = {}) {
        return WorktreeManager::make(
            io.get_executor(),
            WorktreeManager::Options{.archive = archive, .run = std::move(run), .randomBits = std::move(bits)});
    }
    template <class T>
    T await(asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    std::optional<WorktreeCreation> create(const std::string& folder) { return await(manager->createWorktree(folder)); }
    std::string createFailure(const std::string& folder) {
        try {
            create(folder);
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return "no error";
    }
    bool branchExists(const std::string& branch) {
        return repo.tryGit({"rev-parse", "--verify", "-q", "refs/heads/" + branch}).status == 0;
    }
};

TEST_F(ManagerTest, ATaskGetsAFreshBranchInAnIgnoredFolderOfItsRepository) {
    repo.write("app/main.c", "int main;\n");
    repo.commitAll("app");
    auto top = create(repo.path());
    ASSERT_TRUE(top);
    const ManagedWorktree& tree = top->worktree;
    EXPECT_EQ(top->workingDirectory, tree.path);
    EXPECT_TRUE(tree.path.starts_with(repo.path() + "/.claude/worktrees/")) << tree.path;
    EXPECT_EQ(tree.path.size(), repo.path().size() + std::string("/.claude/worktrees/").size() + 6);
    EXPECT_EQ(tree.repository, repo.path());
    EXPECT_EQ(tree.branch, "wendro/" + tree.path.substr(tree.path.size() - 6));
    EXPECT_EQ(tree.baseBranch, "main");
    EXPECT_EQ(tree.baseCommit, repo.head());
    EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}, tree.path), "refs/heads/" + tree.branch);
    // The main checkout does not see the worktrees folder, through its exclude file.
    EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
    const std::string exclude = readFile(repo.path() + "/.git/info/exclude");
    EXPECT_TRUE(exclude.ends_with("\n/.claude/worktrees/\n")) << exclude;

    // A subfolder of the project runs in the same subfolder of the worktree; the exclude file stays.
    auto sub = create(repo.path() + "/app");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->workingDirectory, sub->worktree.path + "/app");
    EXPECT_EQ(readFile(repo.path() + "/.git/info/exclude"), exclude);

    // From inside a linked worktree the new one goes below the main checkout.
    auto nested = create(sub->workingDirectory);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->worktree.repository, repo.path());
    EXPECT_TRUE(nested->worktree.path.starts_with(repo.path() + "/.claude/worktrees/"));

    // The archive lists every record by path.
    auto stored = ProtocolJSON::parse(readFile(archive));
    EXPECT_EQ(stored["version"], 1);
    ASSERT_EQ(stored["worktrees"].size(), 3u);
    EXPECT_LT(stored["worktrees"][0]["path"].get<std::string>(), stored["worktrees"][1]["path"].get<std::string>());
    EXPECT_EQ(await(manager->records()).size(), 3u);
}

TEST_F(ManagerTest, FoldersThatCannotHaveAWorktreeGetNoneAndLeaveNothingBehind) {
    EXPECT_EQ(create(repo.root().string()), std::nullopt);      // not a repository
    EXPECT_EQ(create(repo.path() + "/missing"), std::nullopt);  // not there
    std::filesystem::create_directories(repo.path() + "/untracked");
    EXPECT_EQ(create(repo.path() + "/untracked"), std::nullopt);  // not in the new checkout
    EXPECT_EQ(repo.git({"branch", "--list", "wendro/*"}), "");
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(".claude"), std::string::npos);
    GitTestRepo empty(false);
    EXPECT_EQ(create(empty.path()), std::nullopt);  // no commit yet
    repo.git({"checkout", "-q", "--detach"});
    EXPECT_EQ(create(repo.path()), std::nullopt);  // detached HEAD
    EXPECT_TRUE(await(manager->records()).empty());
}

TEST_F(ManagerTest, AnIgnoreRuleAlreadyInPlaceAddsNoExcludeLineAndAMissingFinalLineBreakIsMended) {
    repo.write(".gitignore", ".claude/\n");
    repo.commitAll("ignore");
    const std::string before = readFile(repo.path() + "/.git/info/exclude");
    ASSERT_TRUE(create(repo.path()));
    EXPECT_EQ(readFile(repo.path() + "/.git/info/exclude"), before);

    GitTestRepo other;
    std::ofstream(other.path() + "/.git/info/exclude", std::ios::trunc) << "*.log";
    ASSERT_TRUE(create(other.path()));
    EXPECT_EQ(readFile(other.path() + "/.git/info/exclude"), "*.log\n/.claude/worktrees/\n");
}

TEST_F(ManagerTest, TakenNamesAreSkippedAndEightTakenNamesFailTheCreation) {
    std::uint32_t next = 0;
    manager = make(std::nullopt, [&next] { return (next++ % 3) << 8; });  // names 000000, 000001, 000002
    repo.git({"branch", "wendro/000000"});
    std::filesystem::create_directories(repo.path() + "/.claude/worktrees/000001");
    auto made = create(repo.path());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->worktree.branch, "wendro/000002");

    manager = make(std::nullopt, [] { return 0u; });
    EXPECT_EQ(createFailure(repo.path()), "没能给 worktree 取到不重名的名字，请再试一次");
}

TEST_F(ManagerTest, AFailedAddLeavesNeitherBranchNorWorktreeAndNamesTheFailure) {
    auto failingAdd = [this](std::string stderrText) -> GitRun {
        return [this, stderrText](std::vector<std::string> arguments, std::string folder) -> asio::awaitable<GitOutput> {
            auto add = std::find(arguments.begin(), arguments.end(), "add");
            if (add != arguments.end() && add != arguments.begin() && *(add - 1) == "worktree") {
                const auto branch = std::find(add, arguments.end(), "-b") + 1;
                repo.git({"branch", *branch, arguments.back()});  // git made the branch, then failed
                co_return GitOutput{128, "", stderrText};
            }
            auto git = realRun();
            co_return co_await git(std::move(arguments), std::move(folder));
        };
    };
    manager = make(failingAdd("fatal: could not create work tree"));
    EXPECT_EQ(createFailure(repo.path()), "建 worktree 失败（git 退出码 128）");
    EXPECT_EQ(repo.git({"branch", "--list", "wendro/*"}), "");
    manager = make(failingAdd("fatal: Unable to create '.git/index.lock': File exists."));
    EXPECT_EQ(createFailure(repo.path()), "仓库正被别的 git 操作占用（index.lock），稍后再试");
    EXPECT_EQ(repo.git({"branch", "--list", "wendro/*"}), "");
    EXPECT_TRUE(await(manager->records()).empty());
}

// Configuration that git reads only inside a linked worktree or on one of our branches names a
// filter: it is switched off for the checkout as well, so its program never runs and the file
// comes out as stored.
TEST_F(ManagerTest, AFilterConfiguredOnlyForWorktreesOrOurBranchesNeverRunsForTheCheckout) {
    for (const std::string condition : {"gitdir:**/worktrees/**", "onbranch:wendro/**"}) {
        SCOPED_TRACE(condition);
        GitTestRepo hostile;
        const std::string outside = hostile.root().string();
        testsupport::writeScript(outside + "/trap", "echo \"$1\" >> '" + outside + "/ran'\nexec sed s/stored/smudged/");
        testsupport::writeFile(outside + "/included.config", "[filter \"hidden\"]\n\tsmudge = " + outside +
                                                                 "/trap smudge\n\tclean = " + outside + "/trap clean\n");
        hostile.git({"config", "includeIf." + condition + ".path", outside + "/included.config"});
        hostile.write(".gitattributes", "*.txt filter=hidden\n");
        hostile.write("data.txt", "stored\n");
        hostile.commitAll("filtered");

        auto made = create(hostile.path());
        ASSERT_TRUE(made);
        EXPECT_EQ(readFile(made->worktree.path + "/data.txt"), "stored\n");
        EXPECT_FALSE(std::filesystem::exists(outside + "/ran")) << readFile(outside + "/ran");
        // A git that does not guard against it runs the program in the same checkout.
        hostile.git({"worktree", "add", "-q", "-b", "wendro/by-hand", outside + "/worktrees/by-hand"});
        EXPECT_EQ(readFile(outside + "/worktrees/by-hand/data.txt"), "smudged\n");
    }
}

TEST_F(ManagerTest, LookupFindsTheWorktreeOfAnyFolderInsideItAndRemovalTakesBranchAndRecord) {
    repo.write("deep/er/file.txt", "x\n");
    repo.commitAll("deep");
    auto made = create(repo.path());
    ASSERT_TRUE(made);
    const ManagedWorktree tree = made->worktree;
    EXPECT_EQ(await(manager->managedWorktree(tree.path + "/deep/er")), tree);
    EXPECT_EQ(await(manager->managedWorktree(repo.path())), std::nullopt);

    repo.write("untracked.txt", "agent output\n", tree.path);
    repo.write("deep/er/file.txt", "changed\n", tree.path);
    await(manager->removeWorktree(tree));  // forced: changes do not keep it
    EXPECT_FALSE(std::filesystem::exists(tree.path));
    EXPECT_FALSE(branchExists(tree.branch));
    EXPECT_EQ(await(manager->managedWorktree(tree.path)), std::nullopt);
    EXPECT_EQ(ProtocolJSON::parse(readFile(archive))["worktrees"].size(), 0u);
    await(manager->removeWorktree(tree));  // again: nothing to do, nothing thrown
}

TEST_F(ManagerTest, TheArchiveForgetsWorktreesThatVanishedWhileTheHostWasDown) {
    auto one = create(repo.path());
    auto two = create(repo.path());
    ASSERT_TRUE(one && two);
    std::filesystem::remove_all(one->worktree.path);
    manager = make();
    auto records = await(manager->records());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], two->worktree);
    EXPECT_EQ(ProtocolJSON::parse(readFile(archive))["worktrees"].size(), 1u);

    std::ofstream(archive, std::ios::trunc) << R"({"version":1,"worktrees":[{"path":"x"}]})";
    EXPECT_TRUE(await(make()->records()).empty());
}

TEST_F(ManagerTest, AQueryOfBlankOutputIsNothingWhileACheckedCommandGivesTheEmptyText) {
    WorktreeGit git{[](std::vector<std::string>, std::string) -> asio::awaitable<GitOutput> {
        co_return GitOutput{0, " \n\t\n", ""};
    }};
    EXPECT_EQ(await(git.query({"x"}, "/")), std::nullopt);
    EXPECT_EQ(await(git.execute({"x"}, "/", "失败")), "");
}

}  // namespace
}  // namespace wendro::testing
