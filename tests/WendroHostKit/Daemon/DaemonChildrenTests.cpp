// What the agents of the real daemon start never outlives it: not at an orderly shutdown with an
// agent that ignores SIGTERM, not when the daemon itself is killed, not when the agent has exited
// and left its children behind, in its group, in a group of their own or in a session of their own.
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/Files.hpp"
#include "Support/ProcessTable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

// A stand-in `codex` that ignores SIGTERM, never answers and starts three processes: one in its
// group, one in a group of its own, one in a session of its own; each writes its id into $HOME.
// With $HOME/exit-at-once it leaves them behind and exits; started again, it only waits.
struct StubbornAgent {
    testsupport::TempFolder folder{"wendro-stubborn"};
    fs::path script = folder.path() / "codex";

    StubbornAgent() {
        testsupport::writeFile(script,
                               "#!/bin/sh\n"
                               "trap '' TERM\n"
                               "if [ -e \"$HOME/agent.pid\" ]; then exec sleep 100000; fi\n"
                               "sleep 100000 &\n"
                               "echo $! > \"$HOME/helper.pid\"\n"
                               "perl -e 'setpgrp(0, 0); exec @ARGV' sleep 100000 &\n"
                               "echo $! > \"$HOME/group.pid\"\n"
                               "setsid sleep 100000 &\n"
                               "echo $! > \"$HOME/session.pid\"\n"
                               "echo $$ > \"$HOME/agent.pid\"\n"
                               "if [ -e \"$HOME/exit-at-once\" ]; then exit 0; fi\n"
                               "wait\n",
                               0700);
    }

    DaemonHarness::Options options(bool exitAtOnce) const {
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.links["home/.local/bin/codex"] = script.string();
        if (exitAtOnce) options.files["home/exit-at-once"] = "";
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

using testsupport::endsWithin;

// Neither running nor a zombie waiting to be reaped.
bool goneEntirely(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

struct Started {
    pid_t agent = 0;
    std::map<std::string, pid_t> left;  // helper, group, session
};

Started readStarted(const DaemonHarness& daemon) {
    Started started;
    started.agent = readPid(daemon.home() / "agent.pid");
    for (const char* name : {"helper", "group", "session"})
        started.left[name] = readPid(daemon.home() / (std::string(name) + ".pid"));
    return started;
}

// Each one ended (and the ones that did not are ended here, so nothing outlives the test).
void expectAllEnded(const Started& started, const std::string& when) {
    for (const auto& [name, pid] : started.left) {
        ASSERT_GT(pid, 0) << name;
        const bool ended = endsWithin(pid, 1000);
        EXPECT_TRUE(ended) << "the " << name << " process " << when;
        if (!ended) ::kill(pid, SIGKILL);
    }
}

struct Case {
    const char* name;
    int stopSignal;
    bool agentExits;
};

class DaemonChildren : public ::testing::TestWithParam<Case> {};

TEST_P(DaemonChildren, NothingAnAgentStartedOutlivesTheDaemonOrItsNextStart) {
    const Case& c = GetParam();
    StubbornAgent agent;
    DaemonHarness daemon(agent.options(c.agentExits));
    daemon.pairPhone();  // the connectors start once paired
    const Started started = readStarted(daemon);
    ASSERT_GT(started.agent, 0) << daemon.log();

    // Somebody else's processes, one with a mark that is not this daemon's.
    SpawnOptions strangerOptions;
    strangerOptions.executable = "/usr/bin/sleep";
    strangerOptions.arguments = {"100000"};
    ChildProcess stranger = PlatformProcess::spawn(strangerOptions);
    strangerOptions.environment = std::map<std::string, std::string>{
        {std::string(PlatformProcess::runMarkVariable), "not-this-daemons"}};
    ChildProcess markedStranger = PlatformProcess::spawn(strangerOptions);

    if (c.agentExits) {
        ASSERT_TRUE(endsWithin(started.agent, 10'000)) << daemon.log();
        // What the exited agent left is the daemon's to reap once it ends.
        const pid_t session = started.left.at("session");
        ::kill(session, SIGKILL);
        EXPECT_TRUE(testsupport::waitUntil([&] { return goneEntirely(session); })) << "a zombie stays";
    }

    const ProcessExit exit = daemon.stop(c.stopSignal);
    if (c.stopSignal == SIGTERM) {
        EXPECT_EQ(exit, (ProcessExit{true, 0})) << daemon.log();
        EXPECT_EQ(daemon.log().find("收尾超时"), std::string::npos) << daemon.log();
        EXPECT_TRUE(endsWithin(started.agent, 1000));
        expectAllEnded(started, "outlived the stop");
    } else {
        EXPECT_TRUE(endsWithin(started.agent, 1000));  // its parent-death signal
        daemon.restart();
        expectAllEnded(started, "outlived the next start");
        daemon.stop(SIGTERM);
    }
    EXPECT_TRUE(stranger.running() && !stranger.tryWait());
    EXPECT_TRUE(markedStranger.running() && !markedStranger.tryWait());
    if (!endsWithin(started.agent, 0)) ::kill(started.agent, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Stops, DaemonChildren,
                         ::testing::Values(Case{"RunningAgentSigterm", SIGTERM, false},
                                           Case{"RunningAgentKill", SIGKILL, false}, Case{"ExitedAgentSigterm", SIGTERM, true},
                                           Case{"ExitedAgentKill", SIGKILL, true}),
                         [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace wendro::testing
