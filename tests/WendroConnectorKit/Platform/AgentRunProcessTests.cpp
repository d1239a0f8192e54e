#include "WendroConnectorKit/Platform/AgentRunProcess.hpp"

#include "WendroConnectorKit/Runtime/Clock.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>

namespace wendro {
namespace {

struct Child {
    boost::asio::io_context io;
    // The grace of a terminated run; destroyed before the context.
    ManualClock clock;
    std::mutex lock;
    std::string output;
    std::atomic<int> exits{0};
    std::optional<std::int32_t> status;
    std::optional<std::string> errorOutput;
    std::shared_ptr<AgentRunSubprocess> start(const std::string& script, std::optional<std::string> input = std::nullopt) {
        AgentRunRequest request{"/bin/sh", {"-c", script}, "/", {{"PATH", "/usr/bin:/bin"}}, std::move(input)};
        return AgentRunSubprocess::start(
            io.get_executor(), request,
            [this](std::string_view chunk) {
                std::lock_guard guard(lock);
                output.append(chunk);
            },
            [this](AgentRunEnd end) {
                status = end.status;
                errorOutput = end.errorOutput;
                ++exits;
            },
            clock);
    }
    std::string outputSoFar() {
        std::lock_guard guard(lock);
        return output;
    }
    bool waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return testsupport::runUntil(
            io, [this] { return exits > 0; }, limit);
    }
};

TEST(AgentRunSubprocess, TheExitComesOnceAfterAllOutput) {
    Child child;
    auto process = child.start("echo one; echo two; exit 4");
    ASSERT_TRUE(child.waitExit());
    EXPECT_EQ(child.output, "one\ntwo\n");
    EXPECT_EQ(child.status, 4);
    // Its end-of-output grace runs out after the exit; nothing is left that could report again.
    ASSERT_TRUE(testsupport::runUntilIdle(child.io));
    EXPECT_EQ(child.exits, 1);
    // Once it has ended, no signal goes anywhere.
    process->interrupt();
    process->terminate();
    EXPECT_THROW(
        AgentRunSubprocess::start(child.io.get_executor(), {"/nonexistent/pi", {}, "/", {}, std::nullopt}, {}, {}, child.clock),
        SpawnError);
}

// What the run wrote on its error output, to the last line after its output closed, comes with
// its exit as its reason, cleaned of colours; a run that wrote nothing there has none.
TEST(AgentRunSubprocess, TheExitCarriesTheEndOfTheErrorOutput) {
    Child child;
    child.start("echo out; printf '\\033[31mNo key found.\\033[0m\\n\\n' >&2; exec >&-; echo '  run /login' >&2; exit 1");
    ASSERT_TRUE(child.waitExit());
    EXPECT_EQ(child.output, "out\n");
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.errorOutput, "No key found.\nrun /login");

    Child quiet;
    quiet.start("echo out; exit 0");
    ASSERT_TRUE(quiet.waitExit());
    EXPECT_EQ(quiet.errorOutput, std::nullopt);
}

// A run that ignores SIGTERM holds up whoever awaits its end only for the grace: then its
// process group is killed.
TEST(AgentRunSubprocess, ARunThatIgnoresTerminationIsKilledAfterTheGrace) {
    Child child;
    auto process = child.start("trap '' TERM; echo ready; exec sleep 1000");
    ASSERT_TRUE(testsupport::runUntil(child.io, [&] { return child.outputSoFar() == "ready\n"; }));
    process->terminate();
    ASSERT_TRUE(testsupport::runUntil(child.io, [&] { return child.clock.sleeperCount() == 1; }));
    EXPECT_EQ(child.exits, 0);
    EXPECT_EQ(::kill(process->pid(), 0), 0) << "still running within the grace";
    child.clock.advance(AgentRunSubprocess::terminationGrace);
    ASSERT_TRUE(child.waitExit());
    EXPECT_EQ(child.status, SIGKILL);
    EXPECT_EQ(::kill(process->pid(), 0), -1);
}

TEST(AgentRunSubprocess, InputIsReadFromAPrivateFileOnStandardInput) {
    Child child;
    const std::string input = "the prompt\n" + std::string(200'000, 'p');  // beyond a pipe's buffer
    auto process = child.start("cat", input);
    ASSERT_TRUE(child.waitExit());
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.output, input);
    Child without;
    auto nothing = without.start("cat");
    ASSERT_TRUE(without.waitExit());
    EXPECT_EQ(without.output, "");
}

// The run's end is reported once its output has been quiet for a grace, not when a descendant
// that kept the pipe ends: the descendant is still alive when the exit arrives.
TEST(AgentRunSubprocess, ADescendantHoldingThePipeDoesNotHoldUpTheExit) {
    Child child;
    auto process = child.start("sleep 300 & echo $!");
    ASSERT_TRUE(child.waitExit(std::chrono::seconds(60)));
    EXPECT_EQ(child.status, 0);
    const int descendant = std::stoi(child.outputSoFar());
    EXPECT_TRUE(PlatformProcess::isAlive(descendant));
    ::kill(descendant, SIGKILL);
}

TEST(AgentRunSubprocess, SignalsReachTheWholeProcessGroup) {
    Child child;
    auto process = child.start("sleep 30 & echo $!; wait");
    ASSERT_TRUE(testsupport::runUntil(child.io, [&] {
        std::lock_guard guard(child.lock);
        return child.output.find('\n') != std::string::npos;
    }));
    const int descendant = std::stoi(child.output);
    process->terminate();
    ASSERT_TRUE(child.waitExit());
    EXPECT_EQ(child.status, SIGTERM);
    EXPECT_TRUE(testsupport::runUntil(
        child.io, [&] { return !PlatformProcess::isAlive(descendant); }, std::chrono::seconds(5)))
        << "the descendant got the signal too";
}

}  // namespace
}  // namespace wendro
