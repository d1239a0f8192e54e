#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include "Support/ChildProcess.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {
namespace {

SpawnOptions shell(const std::string& script) {
    SpawnOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", script};
    return o;
}

TEST(PlatformProcess, PidsLivenessAndInterruptOfNothing) {
    EXPECT_EQ(PlatformProcess::currentPID(), ::getpid());
    EXPECT_EQ(PlatformProcess::parentPID(), ::getppid());
    EXPECT_TRUE(PlatformProcess::isAlive(PlatformProcess::currentPID()));
    // Ids of 0 or less would signal our group or every process: never sent.
    PlatformProcess::interrupt(0);
    PlatformProcess::interrupt(-1);
    PlatformProcess::interrupt(-PlatformProcess::currentPID());
    SUCCEED();
}

TEST(PlatformProcess, InterruptEndsAChildWithSigint) {
    auto o = shell("exec sleep 30");
    o.stdoutMode = ChildStdio::null();
    ChildProcess child = PlatformProcess::spawn(o);
    EXPECT_TRUE(PlatformProcess::isAlive(child.pid()));
    PlatformProcess::interrupt(child.pid());
    EXPECT_EQ(child.wait(), (ProcessExit{false, SIGINT}));
    EXPECT_FALSE(PlatformProcess::isAlive(child.pid()));
}

TEST(PlatformProcess, ChildGetsCleanSignalStateOwnGroupAndOnlyItsDescriptors) {
    // Ignored and blocked in the parent; both must be back to default in the child.
    struct sigaction ignore {
    }, oldAction{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &oldAction);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose

    auto run = testsupport::runCaptured(
        shell("grep -E '^(SigBlk|SigIgn):' /proc/self/status; ps -o pgid= -p $$; echo pid $$; ls /proc/self/fd | sort -n"));

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR1, &oldAction, nullptr);

    ASSERT_TRUE(run.exit.success()) << run.err;
    EXPECT_NE(run.out.find("SigBlk:\t0000000000000000"), std::string::npos) << run.out;
    // Signals 1 to 31 are the standard ones; glibc itself keeps its two
    // internal signals (32, 33) ignored across posix_spawn.
    auto ign = run.out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    EXPECT_EQ(std::stoull(run.out.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << run.out;
    // Group id equals the child's pid.
    auto pidAt = run.out.find("pid ");
    std::string pid = run.out.substr(pidAt + 4, run.out.find('\n', pidAt) - pidAt - 4);
    EXPECT_NE(run.out.find(" " + pid + "\n"), std::string::npos) << run.out;
    // ls sees 0, 1, 2 and its own directory descriptor (3) only.
    EXPECT_EQ(run.out.substr(run.out.find('\n', pidAt) + 1), "0\n1\n2\n3\n");
}

TEST(PlatformProcess, EnvironmentWorkingDirectoryPathSearchAndPassedDescriptors) {
    testsupport::TempFolder dir;
    test::writeFile(dir / "tool", "#!/bin/sh\necho tool \"$1\" \"$V\" \"$(pwd)\"; echo fd3 >&3\n", 0755);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    SpawnOptions o;
    o.executable = "tool";  // found in the child's PATH, not ours
    o.arguments = {"a b"};
    o.environment = std::map<std::string, std::string>{{"PATH", "/nonexistent:" + dir.str() + ":/bin:/usr/bin"}, {"V", "v=1"}};
    o.workingDirectory = "/";
    o.passFds = {writeEnd.get()};
    auto run = testsupport::runCaptured(o);
    writeEnd.reset();
    char buf[16] = {};
    ASSERT_EQ(::read(readEnd.get(), buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf), "fd3\n");
    EXPECT_EQ(run.out, "tool a b v=1 /\n");
    EXPECT_TRUE(run.exit.success());
}

TEST(PlatformProcess, StdinPipeExitCodesAndFailures) {
    auto run = testsupport::runCaptured(shell("read x; echo got $x; exit 3"), "hello\n");
    EXPECT_EQ(run.out, "got hello\n");
    EXPECT_EQ(run.exit, (ProcessExit{true, 3}));

    SpawnOptions missing;
    missing.executable = "/nonexistent/tool";
    EXPECT_THROW(PlatformProcess::spawn(missing), SpawnError);
    missing.executable = "no-such-tool-anywhere";
    EXPECT_THROW(PlatformProcess::spawn(missing), SpawnError);
    auto badDir = shell("true");
    badDir.workingDirectory = "/nonexistent";
    EXPECT_THROW(PlatformProcess::spawn(badDir), SpawnError);
}

TEST(PlatformProcess, DestroyingARunningChildKillsItsWholeGroup) {
    auto o = shell("sleep 30 & echo $!; wait");
    o.stdoutMode = ChildStdio::pipe();
    UniqueFd grandchildHandle;
    {
        ChildProcess child = PlatformProcess::spawn(o);
        char buf[32] = {};
        ssize_t n = ::read(child.stdoutPipe.get(), buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        grandchildHandle.reset(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(buf), 0)));
        ASSERT_TRUE(grandchildHandle);
        EXPECT_EQ(child.tryWait(), std::nullopt);
    }
    // A pidfd turns readable once its process has ended.
    pollfd p{grandchildHandle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, testsupport::lineLimitMs), 1);
}

// A child dies with the process that started it, however that ends, but not with the thread that
// asked for it: a copy of this process starts one from a short-lived thread, and is then killed.
TEST(PlatformProcess, AChildDiesWithItsParentProcessNotWithTheCallingThread) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(report[0]);
        pid_t started = -1;
        std::thread([&started] {
            try {
                started = PlatformProcess::spawn(shell("exec sleep 60")).release();
            } catch (...) {
            }
        }).join();
        (void)!::write(report[1], &started, sizeof started);
        for (;;) ::pause();  // until the test kills it
    }
    ::close(report[1]);
    pid_t started = -1;
    ASSERT_EQ(::read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ::close(report[0]);
    ASSERT_GT(started, 0);
    UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, started, 0)));
    ASSERT_TRUE(handle);
    pollfd p{handle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "ended with the thread that started it";

    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    const bool ended = ::poll(&p, 1, testsupport::lineLimitMs) == 1;
    if (!ended) ::kill(started, SIGKILL);
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace wendro
