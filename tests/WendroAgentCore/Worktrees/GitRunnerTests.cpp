// The git runner with the real git: its environment, captured output, exit statuses, and a git
// that hangs (through a shell alias) stopped after its time limit, also when it ignores SIGTERM.
#include "WendroAgentCore/Worktrees/GitRunner.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

using namespace std::chrono_literals;

struct GitRunnerTest : ::testing::Test {
    boost::asio::io_context io;
    testsupport::TempFolder folder{"wendro-gitrun"};

    GitOutput run(std::vector<std::string> arguments, GitRunOptions options = {}) {
        return testsupport::runAwaitable(io, GitRunner::run(std::move(arguments), folder.str(), std::move(options)));
    }
    std::string failure(std::vector<std::string> arguments, GitRunOptions options) {
        try {
            run(std::move(arguments), std::move(options));
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return "no error";
    }
};

TEST_F(GitRunnerTest, RunsTheSystemGitInTheFolderWithItsFixedEnvironment) {
    ASSERT_EQ(GitRunner::findGit(), std::optional<std::string>("/usr/bin/git"));
    GitRunOptions options;
    options.extraEnvironment["WENDRO_TEST_MARK"] = "set";
    options.extraEnvironment["LC_ALL"] = "C.UTF-8";  // extra variables come last
    options.completesSearchPath = true;
    auto out = run({"-c", "alias.e=!env; pwd", "e"}, options);
    EXPECT_EQ(out.status, 0);
    const std::string& text = out.standardOutput;
    for (const char* line :
         {"GIT_OPTIONAL_LOCKS=0\n", "GIT_TERMINAL_PROMPT=0\n", "GIT_PAGER=cat\n", "LC_ALL=C.UTF-8\n", "WENDRO_TEST_MARK=set\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_NE(text.find(":/usr/bin:/opt/homebrew/bin:/usr/local/bin:"), std::string::npos) << text;
    EXPECT_NE(text.find(folder.str() + "\n"), std::string::npos) << text;
}

TEST_F(GitRunnerTest, AnyExitStatusIsAResultAndStandardErrorIsKeptOnlyWhenAskedUpToItsLimit) {
    auto plain = run({"rev-parse", "--show-toplevel"});
    EXPECT_EQ(plain.status, 128);
    EXPECT_EQ(plain.standardError, "");

    GitRunOptions capturing;
    capturing.capturesStandardError = true;
    auto kept = run({"rev-parse", "--show-toplevel"}, capturing);
    EXPECT_EQ(kept.status, 128);
    EXPECT_NE(kept.standardError.find("not a git repository"), std::string::npos) << kept.standardError;

    auto long_ = run({"-c", "alias.noise=!head -c 10000 /dev/zero | tr '\\0' x >&2; exit 3", "noise"}, capturing);
    EXPECT_EQ(long_.status, 3);
    EXPECT_EQ(long_.standardError, std::string(GitRunner::standardErrorLimit, 'x'));

    // Large output arrives whole.
    auto big = run({"-c", "alias.big=!head -c 3000000 /dev/zero | tr '\\0' y", "big"});
    EXPECT_EQ(big.standardOutput.size(), 3000000u);
}

TEST_F(GitRunnerTest, AStuckGitIsStoppedAfterItsTimeLimitEvenWhenItIgnoresSIGTERM) {
    GitRunOptions options;
    options.timeout = 0.3s;
    options.grace = 0.3s;
    options.timeoutMessage = "读取改动超时";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure({"-c", "alias.hang=!sleep 30", "hang"}, options), "读取改动超时");
    // The shell and its sleep ignore SIGTERM; SIGKILL to the group ends them.
    EXPECT_EQ(failure({"-c", "alias.hang=!trap '' TERM; sleep 30; :", "hang"}, options), "读取改动超时");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Counts the runs whose result came back.
asio::awaitable<void> runInto(std::string folder, std::shared_ptr<int> finished) {
    // Named, not temporaries of the co_await's expression (GCC 12 copies those wrongly).
    std::vector<std::string> arguments{"-c", "alias.wait=!cat gate", "wait"};
    GitRunOptions options;
    try {
        co_await GitRunner::run(std::move(arguments), std::move(folder), std::move(options));
    } catch (...) {
    }
    ++*finished;
}

// The daemon ends while a git runs: the end of the context stops that git and waits for its
// thread, and nothing is posted to the context once it is gone.
TEST_F(GitRunnerTest, AGitStillRunningWhenItsContextEndsIsStoppedAndPostsNothing) {
    const std::string gate = folder.str() + "/gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto finished = std::make_shared<int>(0);
    UniqueFd writer;
    {
        boost::asio::io_context gone;
        boost::asio::co_spawn(gone, runInto(folder.str(), finished), boost::asio::detached);
        // git's cat reads the FIFO once a writer can open it; the writer stays, so cat goes on
        // waiting for a line.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            gone.poll();
            writer = UniqueFd(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return static_cast<bool>(writer);
        }));
    }
    EXPECT_EQ(*finished, 0);
    // Its git is gone with it: no reader is left on the FIFO.
    EXPECT_EQ(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENXIO);
    // A context that lives on still gets its results.
    EXPECT_EQ(run({"--version"}).status, 0);
}

TEST_F(GitRunnerTest, AFolderThatIsGoneMeansGitCannotStart) {
    GitRunOptions options;
    const auto message = [&] {
        try {
            testsupport::runAwaitable(io, GitRunner::run({"version"}, folder.str() + "/gone", options));
        } catch (const ConnectorError& error) {
            return error.message();
        }
        return std::string("no error");
    }();
    EXPECT_TRUE(message.starts_with("起不了 git：")) << message;
}

}  // namespace
}  // namespace wendro::testing
