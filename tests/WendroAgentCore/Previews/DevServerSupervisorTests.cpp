// Managed dev servers: real shells and real servers (node, python3 -m http.server), their output,
// exits and process groups.

#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include "Support/FreePort.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <signal.h>

namespace wendro {
namespace {

using testsupport::runAwaitable;
using testsupport::freeLoopbackPort;
using testsupport::runUntil;

class DevServers : public ::testing::Test {
protected:
    DevServers() : launcher(io.get_executor(), systemClock()) {
        // The shell is a login shell: the machine's own profile must not speak into the quoted output.
        if (const char* previous = std::getenv("HOME")) savedHome = previous;
        ::setenv("HOME", home.str().c_str(), 1);
        launcher.shellPath = "/bin/bash";
        // A server's start on a busy machine can take long; the limit only ends one that hangs.
        launcher.startupTimeout = 120;
        launcher.terminationGrace = 1;
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runAwaitable(io, std::move(work), std::chrono::seconds(150));
    }

    std::string launchError(std::string command, std::int64_t port, std::string cwd = {}) {
        try {
            auto handle = run(launcher.launch(std::move(command), cwd.empty() ? folder.str() : cwd, port, std::nullopt));
            run(handle->stop());
        } catch (const PreviewError& e) {
            return e.message();
        }
        return "launched";
    }

    ~DevServers() override {
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    }

    std::optional<std::string> savedHome;
    testsupport::TempFolder home;
    boost::asio::io_context io;
    testsupport::TempFolder folder;
    DevServerLauncher launcher;
};

TEST_F(DevServers, APythonServerComesUpAndItsWholeGroupStops) {
    const int port = freeLoopbackPort();
    auto handle = run(launcher.launch("python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 & wait",
                                      folder.str(), port, std::nullopt));
    EXPECT_TRUE(run(DevServerLauncher::canConnect(port, false, 1, systemClock())));
    const auto group = handle->processGroup();
    EXPECT_EQ(::kill(-group, 0), 0);
    run(handle->stop());
    run(handle->stop());  // a second stop waits for the same sequence
    EXPECT_FALSE(run(DevServerLauncher::canConnect(port, false, 0.3, systemClock())));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(group)));
    EXPECT_FALSE(run(DevServerLauncher::canConnect(port, false, 0.3, systemClock())));
}

TEST_F(DevServers, RefusalsComeBeforeAnythingStarts) {
    EXPECT_EQ(launchError(" \n\t", 3000), "托管命令不能为空");
    EXPECT_EQ(launchError("true", 0), "端口必须在 1–65535 之间");
    EXPECT_EQ(launchError("true", 70000), "端口必须在 1–65535 之间");
    EXPECT_EQ(launchError("true", 3000, "/nonexistent-wendro"), "工作目录不存在：/nonexistent-wendro");
    // Something listens there already.
    const int port = freeLoopbackPort();
    auto listening = run(launcher.launch("exec python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1",
                                         folder.str(), port, std::nullopt));
    EXPECT_EQ(
        launchError("true", port),
        "端口 " + std::to_string(port) + " 已经有服务在监听。如果 dev server 已经在跑，直接分享这个端口，不要再带 command。");
    run(listening->stop());
}

TEST_F(DevServers, ACommandThatExitsEarlyIsQuotedWithItsLastOutput) {
    const int port = freeLoopbackPort();
    EXPECT_EQ(launchError("printf '\\033[31mboom\\033[0m\\n'; exit 1", port),
              "托管命令还没监听端口 " + std::to_string(port) + " 就退出了（退出码 1）。最近的输出：\nboom");
    EXPECT_EQ(launchError("kill -9 $$", port),
              "托管命令还没监听端口 " + std::to_string(port) + " 就退出了（被信号 9 终止）。最近的输出：\n（没有输出）");
    launcher.startupTimeout = 1;
    EXPECT_EQ(launchError("echo waiting; sleep 30", port),
              "等了 1 秒，端口 " + std::to_string(port) + " 仍然连不上，已停止托管命令。最近的输出：\nwaiting");
}

TEST_F(DevServers, OutputKeepsItsOrderWhenTheRestIsDrainedAfterTheExit) {
    // A writer that outlives the shell: the pipe is still being read when the exit is noticed. The
    // shell leaves only once the writer has begun, however busy the machine is.
    const int port = freeLoopbackPort();
    for (int round = 0; round < 5; ++round) {
        const std::string message = launchError(
            "rm -f begun; (seq 1 20; : > begun; seq 21 200000) & while [ ! -e begun ]; do sleep 0.01; done; exit 2", port);
        const std::string head = "托管命令还没监听端口 " + std::to_string(port) + " 就退出了（退出码 2）。最近的输出：\n";
        ASSERT_TRUE(message.starts_with(head)) << message;
        std::vector<std::string> lines;
        std::istringstream text(message.substr(head.size()));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        ASSERT_GT(lines.size(), 10u) << message;
        for (std::size_t i = 2; i + 1 < lines.size(); ++i)  // the first may be cut, the last unfinished
            ASSERT_EQ(std::stol(lines[i]), std::stol(lines[i - 1]) + 1) << "round " << round << ":\n" << message;
    }
}

TEST_F(DevServers, ThePathPrefixGoesInFrontEvenAfterTheLoginProfile) {
    const int port = freeLoopbackPort();
    std::filesystem::create_directories(folder / "bin");
    EXPECT_THAT(launchError("echo \"$PATH|$BROWSER\"; exit 2", port).substr(0, 200), ::testing::HasSubstr("退出码 2"));
    try {
        run(launcher.launch("echo \"$PATH|$BROWSER\"; exit 2", folder.str(), port, (folder / "bin").string()));
    } catch (const PreviewError& e) {
        EXPECT_THAT(e.message(), ::testing::HasSubstr("\n" + (folder / "bin").string() + ":"));
        EXPECT_THAT(e.message(), ::testing::HasSubstr("|none"));
    }
}

TEST_F(DevServers, AServerThatIgnoresSigtermIsKilledAfterTheGrace) {
    const int port = freeLoopbackPort();
    auto handle = run(launcher.launch(
        "trap '' TERM; exec python3 -c \"import signal,http.server; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
        "http.server.HTTPServer(('127.0.0.1', " +
            std::to_string(port) + "), http.server.SimpleHTTPRequestHandler).serve_forever()\"",
        folder.str(), port, std::nullopt));
    const auto group = handle->processGroup();
    const auto begun = std::chrono::steady_clock::now();
    run(handle->stop());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(group)));
}

TEST(DevServerLog, KeepsCleanRecentLines) {
    DevServerLog log;
    log.append("\x1b[32mready\x1b[0m\n10%\r50%\r100%\n");
    log.append("\x1b]0;title\x07plain\n");
    EXPECT_EQ(log.recent(2000), "ready\n100%\nplain");
    EXPECT_EQ(DevServerLog::sanitize("10%\r50%\r100%"), "100%");

    DevServerLog many;
    for (int i = 0; i < 300; ++i) many.append("line " + std::to_string(i) + "\n");
    auto recent = many.recent(100000);
    EXPECT_THAT(recent, ::testing::StartsWith("line 100\n"));
    EXPECT_THAT(recent, ::testing::EndsWith("line 299"));

    DevServerLog longLine;
    longLine.append(std::string(20000, 'x'));
    EXPECT_EQ(longLine.recent(100000), std::string(500, 'x') + "…");
    EXPECT_LE(UnicodeText::characterCount(many.recent(2000)), 2000u);
    EXPECT_THAT(many.recent(20), ::testing::StartsWith("…"));
}

}  // namespace
}  // namespace wendro
