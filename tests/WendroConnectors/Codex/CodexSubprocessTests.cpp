#include "WendroConnectors/Codex/CodexSubprocess.hpp"

#include "WendroConnectors/Codex/CodexAppServerError.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

// The Codex launcher is the kit's subprocess under Codex's names: its failures are Codex
// app-server errors and its processes are logged as the Codex subprocess.
TEST(CodexSubprocessLauncherTest, FailuresAreCodexErrorsAndStartsAreLoggedAsCodex) {
    boost::asio::io_context io;
    testsupport::TempFolder folder{"codex-launch"};
    CodexSubprocessLauncher missing;
    missing.executablePath = (folder / "none").string();
    missing.clock = &systemClock();
    try {
        missing.launch(io.get_executor());
        ADD_FAILURE() << "a missing codex started";
    } catch (const CodexAppServerError& error) {
        EXPECT_EQ(error.reason(), CodexAppServerError::Reason::launchFailed);
        EXPECT_EQ(error.message().rfind("无法启动 " + missing.executablePath + "：", 0), 0u) << error.message();
        EXPECT_EQ(error.diagnosis(), FailureDiagnosis::agentNotInstalled());
    }

    CodexSubprocessLauncher shell;
    shell.executablePath = "/bin/sh";
    shell.arguments = {"-c", "exit 0"};
    shell.clock = &systemClock();
    ::testing::internal::CaptureStderr();
    auto handle = shell.launch(io.get_executor());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[wendro.agent:codexsubprocess] INFO: sh pid="), std::string::npos) << logged;
    EXPECT_EQ(testsupport::runAwaitable(io, handle->waitForExit()), (CodexProcessExit{0, std::nullopt}));
}

}  // namespace
}  // namespace wendro
