#include "WendroConnectors/Codex/CodexSubprocess.hpp"

#include "WendroConnectors/Codex/CodexAppServerError.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

using testsupport::runAwaitable;

CodexSubprocessLauncher shell(const std::string& script) {
    CodexSubprocessLauncher launcher;
    launcher.executablePath = "/bin/sh";
    launcher.arguments = {"-c", script};
    return launcher;
}

asio::awaitable<std::string> readAll(std::shared_ptr<CodexProcessHandle> handle) {
    std::string all;
    while (auto block = co_await handle->nextLine()) all += *block;
    co_return all;
}

class CodexSubprocessTest : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
    boost::asio::io_context io;
};

TEST_F(CodexSubprocessTest, OutputInputAndTheExitReason) {
    auto handle = shell("read line; echo \"got $line\"; printf 'warning\\n\\nlast words  \\n' >&2; exit 2")
                      .launch(io.get_executor());
    runAwaitable(io, handle->writeStdin("hello\n"));
    EXPECT_EQ(runAwaitable(io, readAll(handle)), "got hello\n");
    EXPECT_EQ(runAwaitable(io, handle->waitForExit()), (CodexProcessExit{2, "last words"}));
    try {
        runAwaitable(io, handle->writeStdin("late\n"));
        ADD_FAILURE() << "a write after the end was accepted";
    } catch (const CodexAppServerError& error) {
        EXPECT_EQ(error.reason(), CodexAppServerError::Reason::notRunning);
        EXPECT_EQ(error.message(), "子进程的 stdin 已经关了");
    }
}

TEST_F(CodexSubprocessTest, ReasonsComeFromTheLastLineOfACappedTail) {
    struct Case {
        std::string script;
        CodexProcessExit exit;
    };
    const Case cases[] = {
        {"printf 'text\\n   \\n' >&2; exit 1", {1, std::nullopt}},
        {"head -c 10000 /dev/zero | tr '\\0' x >&2; exit 3", {3, std::string(200, 'x')}},
        {"exit 0", {0, std::nullopt}},
        {"kill -9 $$", {9, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto handle = shell(c.script).launch(io.get_executor());
        EXPECT_EQ(runAwaitable(io, readAll(handle)), "");
        EXPECT_EQ(runAwaitable(io, handle->waitForExit()), c.exit) << c.script;
    }
    EXPECT_EQ(CodexSubprocess::exitReason(std::string(5000, 'y').substr(0, 4096)), std::string(200, 'y'));
}

TEST_F(CodexSubprocessTest, OutputWrittenJustBeforeTheEndIsDelivered) {
    // Less than a pipe holds, so the child ends before anything was read.
    auto handle = shell("head -c 60000 /dev/zero | tr '\\0' a").launch(io.get_executor());
    runAwaitable(io, handle->waitForExit());
    EXPECT_EQ(runAwaitable(io, readAll(handle)).size(), 60000u);
}

TEST_F(CodexSubprocessTest, TerminateSignalsTheGroupAndKillsAfterTheGrace) {
    // The shell ignores SIGTERM; its child sleeps in the same group.
    auto launcher = shell("trap '' TERM; sleep 30 & echo ready; wait; wait");
    launcher.terminationGrace = std::chrono::milliseconds(200);
    auto handle = launcher.launch(io.get_executor());
    EXPECT_EQ(runAwaitable(io, handle->nextLine()), "ready\n");
    const pid_t pid = std::static_pointer_cast<CodexSubprocess>(handle)->pid();
    handle->terminate();
    const auto exit = runAwaitable(io, handle->waitForExit());
    EXPECT_EQ(exit.status, SIGKILL);
    EXPECT_TRUE(testsupport::waitUntil([&] { return ::kill(-pid, 0) != 0; })) << "nothing of the group is left";
    handle->terminate();  // an ended child: nothing happens
}

TEST_F(CodexSubprocessTest, LaunchFailuresSayWhetherTheAgentIsMissing) {
    testsupport::TempFolder folder{"codex-launch"};
    const std::string plain = (folder / "plain").string();
    std::ofstream(plain) << "data";
    const std::string broken = (folder / "broken").string();
    std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    std::filesystem::permissions(broken, std::filesystem::perms::owner_all);
    struct Case {
        std::string path;
        bool missing;
    };
    for (const Case& c : {Case{(folder / "none").string(), true}, Case{plain, true}, Case{broken, false}}) {
        CodexSubprocessLauncher launcher;
        launcher.executablePath = c.path;
        try {
            launcher.launch(io.get_executor());
            ADD_FAILURE() << c.path << " started";
        } catch (const CodexAppServerError& error) {
            EXPECT_EQ(error.reason(), CodexAppServerError::Reason::launchFailed);
            EXPECT_EQ(error.message().rfind("无法启动 " + c.path + "：", 0), 0u) << error.message();
            // Said once: the path and the cause, not the spawn's own "cannot start <path>" again.
            EXPECT_EQ(error.message().find(c.path, error.message().find(c.path) + 1), std::string::npos) << error.message();
            EXPECT_EQ(error.message().find("cannot start"), std::string::npos) << error.message();
            EXPECT_EQ(error.diagnosis().has_value(), c.missing) << c.path;
        }
    }
}

TEST_F(CodexSubprocessTest, WritesFromOneTaskArriveInOrder) {
    auto handle = shell("head -n 200").launch(io.get_executor());
    auto writes = [](std::shared_ptr<CodexProcessHandle> h) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) co_await h->writeStdin(std::to_string(i) + "\n");
    };
    runAwaitable(io, writes(handle));
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(runAwaitable(io, readAll(handle)), expected);
}

}  // namespace
}  // namespace wendro
