#include "WendroConnectorKit/Platform/AgentProcess.hpp"

#include "Support/Files.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

using testsupport::runAwaitable;

AgentSubprocessLauncher shell(const std::string& script) {
    AgentSubprocessLauncher launcher(logger(LogArea::acp));
    launcher.executablePath = "/bin/sh";
    launcher.arguments = {"-c", script};
    launcher.clock = &systemClock();
    return launcher;
}

asio::awaitable<std::string> readAll(std::shared_ptr<AgentProcessHandle> handle) {
    std::string all;
    while (auto block = co_await handle->nextLine()) all += *block;
    co_return all;
}

class AgentSubprocessTest : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
    boost::asio::io_context io;
};

TEST_F(AgentSubprocessTest, OutputInputAndTheExitReason) {
    auto handle =
        shell("read line; echo \"got $line\"; printf 'warning\\n\\nlast words  \\n' >&2; exit 2").launch(io.get_executor());
    runAwaitable(io, handle->writeStdin("hello\n"));
    EXPECT_EQ(runAwaitable(io, readAll(handle)), "got hello\n");
    EXPECT_EQ(runAwaitable(io, handle->waitForExit()), (AgentProcessExit{2, "last words"}));
    try {
        runAwaitable(io, handle->writeStdin("late\n"));
        ADD_FAILURE() << "a write after the end was accepted";
    } catch (const AgentProcessError& error) {
        EXPECT_EQ(error.reason(), AgentProcessError::Reason::notRunning);
        EXPECT_EQ(error.message(), "子进程的 stdin 已经关了");
    }
}

TEST_F(AgentSubprocessTest, ReasonsComeFromTheLastLineOfACappedTail) {
    struct Case {
        std::string script;
        AgentProcessExit exit;
    };
    const Case cases[] = {
        {"printf 'text\\n   \\n' >&2; exit 1", {1, std::nullopt}},
        {"head -c 10000 /dev/zero | tr '\\0' x >&2; exit 3", {3, std::string(200, 'x')}},
        {"exit 0", {0, std::nullopt}},
        {"kill -9 $$", {9, std::nullopt, true}},
    };
    for (const auto& c : cases) {
        auto handle = shell(c.script).launch(io.get_executor());
        EXPECT_EQ(runAwaitable(io, readAll(handle)), "");
        EXPECT_EQ(runAwaitable(io, handle->waitForExit()), c.exit) << c.script;
    }
    EXPECT_EQ((AgentProcessExit{9, std::nullopt, true}).wording(), "被信号 9 终止");
    EXPECT_EQ((AgentProcessExit{3}).wording(), "退出码 3");
    EXPECT_EQ(AgentSubprocess::exitReason(std::string(5000, 'y').substr(0, 4096)), std::string(200, 'y'));
}

TEST_F(AgentSubprocessTest, OutputWrittenJustBeforeTheEndIsDelivered) {
    // Less than a pipe holds, so the child ends before anything was read.
    auto handle = shell("head -c 60000 /dev/zero | tr '\\0' a").launch(io.get_executor());
    runAwaitable(io, handle->waitForExit());
    EXPECT_EQ(runAwaitable(io, readAll(handle)).size(), 60000u);
}

TEST_F(AgentSubprocessTest, TerminateSignalsTheGroupAndKillsAfterTheGrace) {
    // The shell ignores SIGTERM; its child sleeps in the same group.
    auto launcher = shell("trap '' TERM; sleep 30 & echo ready; wait; wait");
    launcher.terminationGrace = std::chrono::milliseconds(200);
    auto handle = launcher.launch(io.get_executor());
    EXPECT_EQ(runAwaitable(io, handle->nextLine()), "ready\n");
    const pid_t pid = std::static_pointer_cast<AgentSubprocess>(handle)->pid();
    handle->terminate();
    const auto exit = runAwaitable(io, handle->waitForExit());
    EXPECT_EQ(exit.status, SIGKILL);
    EXPECT_TRUE(testsupport::waitUntil([&] { return ::kill(-pid, 0) != 0; })) << "nothing of the group is left";
    handle->terminate();  // an ended child: nothing happens
}

TEST_F(AgentSubprocessTest, LaunchFailuresSayWhetherTheAgentIsMissing) {
    testsupport::TempFolder folder{"agent-launch"};
    const std::string plain = (folder / "plain").string();
    std::ofstream(plain) << "data";
    const std::string broken = (folder / "broken").string();
    testsupport::writeFile(broken, "#!/nonexistent/interpreter\n", 0700);
    struct Case {
        std::string path;
        bool missing;
    };
    for (const Case& c : {Case{(folder / "none").string(), true}, Case{plain, true}, Case{broken, false}}) {
        AgentSubprocessLauncher launcher(logger(LogArea::acp));
        launcher.executablePath = c.path;
        launcher.clock = &systemClock();
        try {
            launcher.launch(io.get_executor());
            ADD_FAILURE() << c.path << " started";
        } catch (const AgentProcessError& error) {
            EXPECT_EQ(error.reason(), AgentProcessError::Reason::launchFailed);
            EXPECT_EQ(error.message().rfind("无法启动 " + c.path + "：", 0), 0u) << error.message();
            // Said once: the path and the cause, not the spawn's own "cannot start <path>" again.
            EXPECT_EQ(error.message().find(c.path, error.message().find(c.path) + 1), std::string::npos) << error.message();
            EXPECT_EQ(error.message().find("cannot start"), std::string::npos) << error.message();
            EXPECT_EQ(error.diagnosis().has_value(), c.missing) << c.path;
        }
    }
}

// Each launcher names its own process, under its own area.
TEST_F(AgentSubprocessTest, TheStartIsLoggedWithTheLaunchersNameAndArea) {
    struct Case {
        const PlatformLogger* log;
        std::string label;
        std::string line;
    };
    for (const Case& c : {Case{&logger(LogArea::acp), "", "[wendro.agent:acp] INFO: sh pid="},
                          Case{&logger("pi"), "pi rpc", "[wendro.agent:pi] INFO: pi rpc pid="}}) {
        auto launcher = shell("exit 0");
        launcher.areaLogger = c.log;
        launcher.label = c.label;
        ::testing::internal::CaptureStderr();
        auto handle = launcher.launch(io.get_executor());
        const std::string logged = ::testing::internal::GetCapturedStderr();
        const pid_t pid = std::static_pointer_cast<AgentSubprocess>(handle)->pid();
        EXPECT_NE(logged.find(c.line + std::to_string(pid)), std::string::npos) << logged;
        runAwaitable(io, handle->waitForExit());
    }
}

TEST_F(AgentSubprocessTest, WritesFromOneTaskArriveInOrder) {
    auto handle = shell("head -n 200").launch(io.get_executor());
    auto writes = [](std::shared_ptr<AgentProcessHandle> h) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) co_await h->writeStdin(std::to_string(i) + "\n");
    };
    runAwaitable(io, writes(handle));
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(runAwaitable(io, readAll(handle)), expected);
}

}  // namespace
}  // namespace wendro
