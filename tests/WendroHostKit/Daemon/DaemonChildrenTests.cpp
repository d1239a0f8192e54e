// The agents the real daemon starts never outlive it: not at an orderly shutdown with an agent that
// ignores SIGTERM, not when the daemon itself is killed.
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

// A stand-in `codex` that ignores SIGTERM, never answers and keeps a second process in its group;
// both write their ids into $HOME.
struct StubbornAgent {
    testsupport::TempFolder folder{"wendro-stubborn"};
    fs::path script = folder.path() / "codex";

    StubbornAgent() {
        testsupport::writeFile(script,
                               "#!/bin/sh\n"
                               "trap '' TERM\n"
                               "sleep 100000 &\n"
                               "echo $! > \"$HOME/helper.pid\"\n"
                               "echo $$ > \"$HOME/agent.pid\"\n"
                               "wait\n",
                               0700);
    }

    DaemonHarness::Options options() const {
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.links["home/.local/bin/codex"] = script.string();
        return options;
    }
};

pid_t readPid(const fs::path& file) {
    pid_t pid = 0;
    if (!testsupport::waitUntil([&] {
            std::ifstream in(file);
            return static_cast<bool>(in >> pid);
        }))
        return 0;
    return pid;
}

// True when the process has ended within `ms` (or was gone already).
bool endsWithin(pid_t pid, int ms) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, ms) == 1;
    ::close(fd);
    return ended;
}

// A paired daemon whose Codex is the stubborn stand-in, with the ids of its two processes.
struct DaemonChildren : ::testing::Test {
    StubbornAgent agent;
    DaemonHarness daemon{agent.options()};
    pid_t leader = 0;
    pid_t helper = 0;

    void SetUp() override {
        daemon.pairPhone();  // the connectors start once paired
        leader = readPid(daemon.home() / "agent.pid");
        helper = readPid(daemon.home() / "helper.pid");
        ASSERT_GT(leader, 0) << daemon.log();
        ASSERT_GT(helper, 0) << daemon.log();
    }
};

TEST_F(DaemonChildren, ShutdownEndsAnAgentThatIgnoresSigtermWithItsGroup) {

    const ProcessExit exit = daemon.stop(SIGTERM);
    EXPECT_EQ(exit, (ProcessExit{true, 0})) << daemon.log();
    EXPECT_EQ(daemon.log().find("收尾超时"), std::string::npos) << daemon.log();
    const bool leaderEnded = endsWithin(leader, 1000);
    const bool helperEnded = endsWithin(helper, 1000);
    EXPECT_TRUE(leaderEnded);
    EXPECT_TRUE(helperEnded);
    if (!leaderEnded) ::kill(leader, SIGKILL);
    if (!helperEnded) ::kill(helper, SIGKILL);
}

TEST_F(DaemonChildren, AnAgentDiesWithAKilledDaemon) {

    daemon.stop(SIGKILL);
    const bool ended = endsWithin(leader, 1000);
    // The helper is the agent's own child, left to the agent.
    ::kill(helper, SIGKILL);
    if (!ended) ::kill(leader, SIGKILL);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace wendro::testing
