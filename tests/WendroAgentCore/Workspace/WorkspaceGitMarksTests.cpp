#include "WendroAgentCore/Workspace/WorkspaceGitMarks.hpp"

#include "WendroAgentCore/Worktrees/GitTestRepo.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace wendro {
namespace {

using Result = WorkspaceGitMarks::Result;
using testing::GitTestRepo;

std::optional<Result> marksOf(const WorkspaceGitMarks& marks, const std::string& directory) {
    boost::asio::io_context io;
    return testsupport::runAwaitable(io, marks.marks(directory));
}

TEST(WorkspaceGitMarks, ChildrenOfASubfolderCarryTheirChanges) {
    GitTestRepo repo;
    repo.write("src/a.txt", "a\n");
    repo.write("src/lib/b.c", "b\n");
    repo.write("src/lib/c.c", "base\n");
    repo.write("src/gone.txt", "x\n");
    repo.write("top.txt", "t\n");
    repo.commitAll("files");
    // A conflict in src/lib/c.c.
    repo.git({"checkout", "-q", "-b", "other"});
    repo.write("src/lib/c.c", "other\n");
    repo.commitAll("other");
    repo.git({"checkout", "-q", "main"});
    repo.write("src/lib/c.c", "main\n");
    repo.commitAll("main");
    repo.tryGit({"merge", "-q", "other"});
    repo.write("src/a.txt", "changed\n");
    repo.write("src/lib/b.c", "changed\n");
    repo.write("src/new/file", "n\n");
    repo.write("src/fresh.txt", "f\n");
    repo.git({"add", "src/fresh.txt"});
    repo.git({"rm", "-q", "src/gone.txt"});
    repo.write("top.txt", "changed\n");  // outside the listed folder

    WorkspaceGitMarks marks(WorkspaceGitMarks::defaultGitRun(), "/nonexistent-home");
    auto result = marksOf(marks, repo.path() + "/src");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->repoRoot, repo.path());
    EXPECT_EQ(result->marks, (std::map<std::string, std::string>{
                                 {"a.txt", "M"}, {"lib", "U"}, {"new", "?"}, {"fresh.txt", "A"}, {"gone.txt", "D"}}));
    auto top = marksOf(marks, repo.path());
    ASSERT_TRUE(top);
    EXPECT_EQ(top->marks.at("src"), "U");
    EXPECT_EQ(top->marks.at("top.txt"), "M");
}

TEST(WorkspaceGitMarks, NoMarksOutsideARepositoryOrForOneHoldingHome) {
    GitTestRepo repo(false);
    repo.write("untracked.txt", "u\n");
    WorkspaceGitMarks marks(WorkspaceGitMarks::defaultGitRun(), "/nonexistent-home");
    // Without commits the change query fails and only that is skipped.
    auto result = marksOf(marks, repo.path());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->marks, (std::map<std::string, std::string>{{"untracked.txt", "?"}}));

    EXPECT_FALSE(marksOf(marks, repo.root().string()));  // not in a repository
    WorkspaceGitMarks homeInside(WorkspaceGitMarks::defaultGitRun(), repo.path() + "/home/me/");
    EXPECT_FALSE(marksOf(homeInside, repo.path()));
    WorkspaceGitMarks homeItself(WorkspaceGitMarks::defaultGitRun(), repo.path());
    EXPECT_FALSE(marksOf(homeItself, repo.path()));
}

TEST(WorkspaceGitMarks, FilterDriversAreSwitchedOffOrRefused) {
    std::vector<std::vector<std::string>> calls;
    std::string config;
    GitRun fake = [&](std::vector<std::string> arguments, std::string) -> asio::awaitable<GitOutput> {
        calls.push_back(arguments);
        if (std::find(arguments.begin(), arguments.end(), "--show-toplevel") != arguments.end())
            co_return GitOutput{0, "/work/repo\nsrc/\n"};
        if (std::find(arguments.begin(), arguments.end(), "config") != arguments.end()) co_return GitOutput{0, config};
        co_return GitOutput{0, ""};
    };
    WorkspaceGitMarks marks(fake, "");
    config = std::string("filter.lfs.clean\ngit-lfs clean\0filter.lfs.process\nx\0", 42);
    auto result = marksOf(marks, "/work/repo/src");
    ASSERT_TRUE(result);
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::string> lfs{
        "-c", "filter.lfs.clean=", "-c", "filter.lfs.process=", "-c", "filter.lfs.required=false"};
    for (std::size_t run : {2u, 4u}) {
        const auto& arguments = calls[run];
        EXPECT_NE(std::search(arguments.begin(), arguments.end(), lfs.begin(), lfs.end()), arguments.end());
    }
    for (std::size_t run : {2u, 3u, 4u}) {
        // The pathspec: "--" and the prefix, two arguments.
        const auto& arguments = calls[run];
        EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()), (std::vector<std::string>{"--", "src/"}));
    }

    for (std::string bad : {std::string("filter.a b.clean\nx", 18), std::string("filter.a=b.clean\nx", 18),
                            std::string("filter..clean\nx", 15)}) {
        config = bad;
        calls.clear();
        EXPECT_FALSE(marksOf(marks, "/work/repo/src")) << bad;
        EXPECT_EQ(calls.size(), 2u);
    }
    config.clear();
    for (int i = 0; i < 33; ++i) config += "filter.d" + std::to_string(i) + ".clean\nx" + std::string(1, '\0');
    EXPECT_FALSE(marksOf(marks, "/work/repo/src"));
}

TEST(WorkspaceGitMarks, AThirdComputationGetsNoneAtOnce) {
    boost::asio::io_context io;
    auto limiter = std::make_shared<WorkspaceGitMarks::Limiter>(2);
    auto held = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
    auto released = std::make_shared<bool>(false);
    GitRun slow = [held, released](std::vector<std::string>, std::string) -> asio::awaitable<GitOutput> {
        boost::system::error_code ignored;
        if (!*released) co_await held->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_return GitOutput{128, ""};
    };
    WorkspaceGitMarks marks(slow, "", limiter);
    int done = 0;
    for (int i = 0; i < 2; ++i)
        boost::asio::co_spawn(io, marks.marks("/x"), [&](std::exception_ptr, std::optional<Result>) { ++done; });
    testsupport::settle(io);
    EXPECT_EQ(limiter->running(), 2);
    EXPECT_FALSE(testsupport::runAwaitable(io, marks.marks("/x")));
    EXPECT_EQ(done, 0);
    *released = true;
    held->cancel();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return done == 2; }));
    EXPECT_EQ(limiter->running(), 0);
}

}  // namespace
}  // namespace wendro
