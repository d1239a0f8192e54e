#pragma once

// Process ids, liveness, interrupts, and starting child processes.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/types.h>

namespace wendro {

// How one of a child's standard streams is connected.
struct ChildStdio {
    enum class Kind { inherit, null, pipe, fd };
    Kind kind = Kind::inherit;
    int fd = -1;  // for Kind::fd: a descriptor of ours, duplicated into the child

    static ChildStdio inherit() { return {Kind::inherit, -1}; }
    static ChildStdio null() { return {Kind::null, -1}; }
    static ChildStdio pipe() { return {Kind::pipe, -1}; }
    static ChildStdio from(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
    // A path, or a bare name searched in the child's own PATH.
    std::string executable;
    std::vector<std::string> arguments;  // without argv[0]
    std::optional<std::string> argv0;    // default: executable
    // Nothing: the child inherits our environment.
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::string> workingDirectory;
    ChildStdio stdinMode = ChildStdio::inherit();
    ChildStdio stdoutMode = ChildStdio::inherit();
    ChildStdio stderrMode = ChildStdio::inherit();
    // Our descriptors to hand on; the child gets them as 3, 4, ... in order.
    std::vector<int> passFds;
    // newGroup: leader of a process group of its own; newSession: also without a controlling
    // terminal (setsid); sameGroup: stays in ours, so the terminal's Ctrl-C reaches it.
    enum class Grouping { newGroup, newSession, sameGroup };
    Grouping grouping = Grouping::newGroup;
    // The child is killed when this process ends, however it ends (kill -9 included), so nothing
    // it started runs on unsupervised. Off only for a program meant to outlive us.
    bool dieWithParent = true;
    // What the child starts carries this run's mark (PlatformProcess::setRunMark) and ends with
    // the run, wherever it moved. Off for a program whose daemons are the user's own services
    // (git: signing starts the user's gpg-agent); the child itself still dies with us.
    bool carriesRunMark = true;
};

struct ProcessExit {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int code = 0;         // exit status, or the signal number
    bool operator==(const ProcessExit&) const = default;
    bool success() const { return exited && code == 0; }
};

// How an end reads to the user: "退出码 N", or "被信号 N 终止" when a signal ended the process.
std::string exitWording(const ProcessExit& exit);

class SpawnError : public std::runtime_error {
public:
    SpawnError(std::string message, int errorValue) : std::runtime_error(std::move(message)), error(errorValue) {}
    int error;  // errno of the failure
};

// A started child, leader of its own process group. Destroying a child that
// still runs kills its group and reaps it, so no process outlives its owner
// unnoticed.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !exit_; }

    // Our ends of the pipes asked for; empty otherwise. Take them to own them.
    UniqueFd stdinPipe;
    UniqueFd stdoutPipe;
    UniqueFd stderrPipe;

    // Blocks until the child ends.
    ProcessExit wait();
    // The exit if the child has ended, without blocking.
    std::optional<ProcessExit> tryWait();

    // Signals the child alone / its whole process group. False when it has
    // already been reaped or the signal failed.
    bool signal(int sig) const;
    bool signalGroup(int sig) const;

    // Gives up ownership: the child is neither killed nor reaped here.
    pid_t release();

private:
    friend struct PlatformProcess;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    void reset();

    pid_t pid_ = -1;
    std::optional<ProcessExit> exit_;
};

struct PlatformProcess {
    static int32_t currentPID();
    static int32_t parentPID();
    // True exactly when kill(pid, 0) succeeds.
    static bool isAlive(int32_t pid);
    // SIGINT to pid when pid > 0; anything else is ignored.
    static void interrupt(int32_t pid);

    // This process's environment as a map; of a name set twice, the first value.
    static std::map<std::string, std::string> currentEnvironment();

    // Starts the program in a new process group, with the signal mask emptied, every
    // signal disposition reset to default and every descriptor other than the
    // three standard streams and passFds closed. Throws SpawnError.
    static ChildProcess spawn(const SpawnOptions& options);

    // The children started in groups of their own that have not been reaped or released yet:
    // how many of them still run (an ended, unreaped one counts as gone), and a signal to each
    // one's group. Their ids cannot be reused until reaped, so the signal reaches no stranger.
    static std::size_t startedChildrenRunning();
    static void signalStartedGroups(int sig);

    // A child started by other means than spawn (a terminal's posix_spawn): `start` runs under
    // the lock of the children's registry and its pid is recorded as ours, so the orphan reaper
    // leaves it to waitOwnChild, which blocks until it ends and gives its wait status (none when
    // it was reaped elsewhere).
    static pid_t startOwnChild(const std::function<pid_t()>& start);
    static std::optional<int> waitOwnChild(pid_t pid);
    // Signals such a child, the process alone, while waitOwnChild has not reaped it (so its id is
    // still its own); false once it has.
    static bool signalOwnChild(pid_t pid, int sig);

    // As a subreaper this process adopts what its descendants orphan, in whatever group or
    // session. reapOrphans collects the ended ones, never a child of ours that someone waits
    // for; signalOrphans signals each running one that `ours` claims, and its group, and says
    // how many of those run. The others (what the user daemonised) are only reaped.
    static bool becomeSubreaper();
    static std::size_t reapOrphans();
    static std::size_t signalOrphans(int sig, const std::function<bool(pid_t)>& ours);
    // Whether pid is a child this process started and has not reaped.
    static bool isOwnChild(pid_t pid);

    // Once set (at the daemon's start, before any thread), every child gets the run's mark in
    // its environment, which its own descendants inherit: what a run left behind is found by it
    // after a kill, whatever group or session it moved to. A child with dieWithParent or
    // carriesRunMark off does not.
    static constexpr std::string_view runMarkVariable = "WENDRO_DAEMON_RUN";
    static void setRunMark(std::string mark);
    static const std::string& runMark();
    static void markEnvironment(std::map<std::string, std::string>& environment);

private:
    static std::string& runMarkStorage();
};

}  // namespace wendro
