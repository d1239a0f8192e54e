// Real programs on real pseudo-terminals, started through the real `wendro __pty-exec` trampoline.
#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"

#include "pty-exec/PtyExec.hpp"

#include "Support/HeldProcess.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"
#include "Support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;

PseudoTerminalLaunch shellLaunch(const std::string& script) {
    return {"/bin/sh", {"sh", "-c", script}, "/", {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}, 80, 24};
}

std::shared_ptr<POSIXPseudoTerminal> start(const PseudoTerminalLaunch& launch) {
    return POSIXPseudoTerminal::start(launch, WENDRO_EXECUTABLE);
}

// Everything the terminal prints until its output ends, and its exit code.
struct Finished {
    std::string output;
    std::int32_t exit = 0;
};

asio::awaitable<Finished> drain(std::shared_ptr<PseudoTerminal> pty) {
    Finished run;
    while (auto piece = co_await pty->output().receive()) run.output += *piece;
    run.exit = co_await pty->waitExit();
    co_return run;
}

Finished runToEnd(const PseudoTerminalLaunch& launch) {
    boost::asio::io_context io;
    return testsupport::runAwaitable(io, drain(start(launch)));
}

asio::awaitable<std::string> readUntil(std::shared_ptr<PseudoTerminal> pty, std::string wanted) {
    std::string seen;
    while (seen.find(wanted) == std::string::npos) {
        auto piece = co_await pty->output().receive();
        if (!piece) break;
        seen += *piece;
    }
    co_return seen;
}

TEST(PseudoTerminal, ExitCodesAndTrampolineFailuresArriveAsTheProgramsExit) {
    struct Case {
        const char* name;
        PseudoTerminalLaunch launch;
        std::int32_t exit;
        const char* output;
    } cases[] = {
        {"status", shellLaunch("printf 'hi\\n'; exit 3"), 3, "hi"},
        {"SIGKILL", shellLaunch("kill -KILL $$"), 137, ""},
        {"SIGHUP", shellLaunch("kill -HUP $$"), 129, ""},
        // No argument 0 for the program: the trampoline's usage error, on the terminal.
        {"usage", {"/bin/true", {}, "/", {}, 80, 24}, 64, "usage: "},
        {"missing program",
         {"/nonexistent/prog", {"prog"}, "/", {}, 80, 24},
         127,
         "wendro: exec /nonexistent/prog failed: No such file or directory\r"},
    };
    for (const auto& c : cases) {
        Finished run = runToEnd(c.launch);
        EXPECT_EQ(run.exit, c.exit) << c.name;
        EXPECT_NE(run.output.find(c.output), std::string::npos) << c.name << ": " << run.output;
    }
}

TEST(PseudoTerminal, TheChildIsASessionLeaderWithATerminalAndNothingInherited) {
    // A descriptor the daemon left open without close-on-exec, far above the usual range.
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    int high = -1;
    if (limit.rlim_cur > 70001) high = dup2(open("/dev/null", O_RDONLY), 70000);
    // The daemon ignores SIGPIPE, and a spawning thread may block signals: the shell gets neither.
    auto oldPipe = signal(SIGPIPE, SIG_IGN), oldInt = signal(SIGINT, SIG_IGN);
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old);
    Finished run = runToEnd(
        shellLaunch("ls /proc/self/fd | tr '\\n' ' '; echo; ps -o sid=,pgid=,pid=,tty= -p $$; "
                    "grep -E '^Sig(Blk|Ign)' /proc/self/status; cd /tmp && pwd"));
    if (high >= 0) close(high);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    signal(SIGPIPE, oldPipe);
    signal(SIGINT, oldInt);
    // ls's own listing descriptor is the only one above 2.
    EXPECT_NE(run.output.find("0 1 2 3 \r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pts/"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("SigBlk:\t0000000000000000"), std::string::npos) << run.output;
    // The C library keeps its own two signals (32 and 33) out of reach; every other one is default.
    const auto ignored = run.output.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << run.output;
    EXPECT_EQ(std::stoull(run.output.substr(ignored + 8, 16), nullptr, 16) & 0x7fffffffull, 0u) << run.output;
    EXPECT_EQ(run.exit, 0);
}

TEST(PseudoTerminal, InputEchoesAndResizingReachesTheProgram) {
    boost::asio::io_context io;
    auto pty = start({"/bin/sh", {"sh"}, "/", {{"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}}, 100, 30});
    EXPECT_NE(testsupport::runAwaitable(io, readUntil(pty, "$ ")).find("$ "), std::string::npos);
    ASSERT_TRUE(pty->write("stty size\n"));
    EXPECT_NE(testsupport::runAwaitable(io, readUntil(pty, "30 100")).find("30 100"), std::string::npos);
    pty->resize(132, 43);
    ASSERT_TRUE(pty->write("stty size; exit 5\n"));
    Finished rest = testsupport::runAwaitable(io, drain(pty));
    EXPECT_NE(rest.output.find("43 132"), std::string::npos) << rest.output;
    EXPECT_EQ(rest.exit, 5);
    // After the reader ended: input refused (an empty one still accepted), resizing ignored.
    EXPECT_FALSE(pty->write("more"));
    EXPECT_TRUE(pty->write(""));
    pty->resize(10, 10);
}

TEST(PseudoTerminal, InputBeyondTheBacklogIsRefusedWhole) {
    boost::asio::io_context io;
    // The program never reads, so the terminal's buffer fills and the writer waits. Raw: a canonical
    // line without its end takes (and drops) any amount, which would let the writer drain the backlog.
    auto pty = start(shellLaunch("stty raw -echo; echo ready; exec sleep 100"));
    testsupport::runAwaitable(io, readUntil(pty, "ready"));
    EXPECT_TRUE(pty->write(std::string(PseudoTerminalLimits::maxPendingInput, 'x')));
    EXPECT_FALSE(pty->write("y"));
    pty->close();
    testsupport::runAwaitable(io, pty->waitSwept());
    EXPECT_EQ(testsupport::runAwaitable(io, pty->waitExit()), 128 + SIGHUP);
}

TEST(PseudoTerminal, InputKeepsItsOrderWhenTheTerminalIsFull) {
    boost::asio::io_context io;
    // The program reads only once all three are handed over, so most of the first buffer waits for
    // the writer while the next two are accepted; it prints what it read with each run of "a"
    // squeezed to one.
    testsupport::TempFolder folder("wendro-pty-order");
    const std::string go = folder.str() + "/go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const std::string first(300'000, 'a');
    auto pty = start(shellLaunch("stty raw -echo -iexten; echo ready; read go < '" + go + "'; head -c " +
                                 std::to_string(first.size() + 2) + " | tr -s a; echo; echo done"));
    testsupport::runAwaitable(io, readUntil(pty, "ready"));
    ASSERT_TRUE(pty->write(first));
    ASSERT_TRUE(pty->write("B"));
    ASSERT_TRUE(pty->write("C"));
    std::ofstream(go) << "\n";
    const std::string seen = testsupport::runAwaitable(io, readUntil(pty, "done"));
    EXPECT_NE(seen.find("aBC\n"), std::string::npos) << seen;
    pty->close();
    testsupport::runAwaitable(io, pty->waitSwept());
}

TEST(PseudoTerminal, CloseHangsUpTheShellAndKillsItAloneWhenItStays) {
    boost::asio::io_context io;
    // A shell that ignores the hang-up, with a job started under nohup in its group, which is the
    // terminal's foreground: the shell is killed, the job ignored the hang-up and lives on.
    auto pty = start(
        shellLaunch("trap '' HUP; nohup sleep 100 >/dev/null 2>&1 & echo job $!; echo started; "
                    "while :; do sleep 1; done"));
    std::string seen = testsupport::runAwaitable(io, readUntil(pty, "started"));
    const testsupport::HeldProcess job(std::stoi(seen.substr(seen.find("job ") + 4)));
    const auto closedAt = std::chrono::steady_clock::now();
    pty->close();
    pty->close();  // one sweep
    testsupport::runAwaitable(io, pty->waitSwept());
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 1900ms);
    EXPECT_EQ(testsupport::runAwaitable(io, pty->waitExit()), 128 + SIGKILL);
    testsupport::runAwaitable(io, pty->shutdown());
    EXPECT_TRUE(job.running());
}

TEST(PseudoTerminal, StartFailuresNameTheirStepAndLeaveNothingBehind) {
    try {
        POSIXPseudoTerminal::start(shellLaunch("true"), "/nonexistent/wendro");
        FAIL() << "started";
    } catch (const PseudoTerminalError& error) {
        EXPECT_EQ(error.step(), "trampoline");
        EXPECT_EQ(error.code(), ENOENT);
    }
    auto launch = shellLaunch("true");
    launch.directory = "/nonexistent-folder";
    try {
        start(launch);
        FAIL() << "started";
    } catch (const PseudoTerminalError& error) {
        EXPECT_EQ(error.step(), "posix_spawn");
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_EQ(std::string(error.what()), "posix_spawn: No such file or directory");
    }
    EXPECT_FALSE(PseudoTerminals::factory("/nonexistent/wendro"));
    EXPECT_TRUE(PseudoTerminals::factory(WENDRO_EXECUTABLE));
    // This test program never ran the trampoline's gate.
    EXPECT_FALSE(PseudoTerminals::defaultFactory());
}

TEST(PtyExec, WaitsAndGroupListing) {
    int a[2], b[2];
    ASSERT_EQ(pty_make_pipe(a), 0);
    ASSERT_EQ(pty_make_pipe(b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    EXPECT_EQ(pty_wait_readable(a[0], b[0]), 2);
    char c;
    ASSERT_EQ(read(b[0], &c, 1), 1);
    EXPECT_EQ(pty_wait_readable(a[0], b[0]), 1);
    // A full pipe is not writable.
    fcntl(a[1], F_SETFL, O_NONBLOCK);
    while (write(a[1], "xxxxxxxxxxxxxxxx", 16) > 0) {
    }
    EXPECT_EQ(pty_wait_writable(a[1], 50), 0);
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);

    // A session of our own: the runner's may have its leader outside this PID namespace (getsid gives 0).
    int ready[2];
    ASSERT_EQ(pty_make_pipe(ready), 0);
    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        setsid();
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    std::int32_t groups[4] = {};
    EXPECT_EQ(pty_session_process_groups(leader, groups, 4), 1);
    EXPECT_EQ(groups[0], leader);
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    EXPECT_EQ(pty_session_process_groups(0, groups, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pty_session_process_groups(0x7ffffff0, groups, 4), 0);  // a session nobody is in
}

TEST(PtyExec, RenameNeverReplaces) {
    testsupport::TempFolder dir("wendro-rename");
    const std::string a = dir.str() + "/a", b = dir.str() + "/b", c = dir.str() + "/c";
    for (const auto& p : {a, b}) close(open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(fs_rename_noreplace(a.c_str(), b.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(fs_rename_noreplace(a.c_str(), c.c_str()), 0);
}

}  // namespace
}  // namespace wendro
