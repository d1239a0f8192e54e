#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wendro {

namespace {

[[noreturn]] void fail(const std::string& what, int error) { throw SpawnError(what + ": " + std::strerror(error), error); }

ProcessExit exitFromStatus(int status) {
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
    return {false, 0};
}

std::string locateExecutable(const SpawnOptions& options) {
    if (options.executable.find('/') != std::string::npos) return options.executable;
    std::string searchPath = "/usr/bin:/bin";
    if (options.environment) {
        if (auto value = PlatformPath::searchPath(*options.environment)) searchPath = *value;
    } else if (const char* value = std::getenv("PATH")) {
        searchPath = value;
    }
    auto found = PlatformPath::findInSearchPath(PlatformPath::splitSearchPath(searchPath), options.executable,
                                                PlatformPath::isExecutableFile);
    if (!found) fail("cannot find " + options.executable, ENOENT);
    return *found;
}

// Everything the child needs, laid out before the fork: after it, the child of a threaded
// process may only make system calls.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    const std::pair<int, int>* moves;  // (source, target)
    std::size_t moveCount;
    int firstClosed;
    const char* directory;  // nullptr: ours
    SpawnOptions::Grouping grouping;
    bool dieWithParent;
};

[[noreturn]] void runChild(const ChildSetup& setup, pid_t parent, int errorPipe) {
    auto report = [errorPipe](int error) {
        while (::write(errorPipe, &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    if (setup.dieWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(errno);
        // The parent may have died before the line above.
        if (::getppid() != parent) ::_exit(127);
    }
    switch (setup.grouping) {
    case SpawnOptions::Grouping::newGroup:
        if (::setpgid(0, 0) != 0) report(errno);
        break;
    case SpawnOptions::Grouping::newSession:
        if (::setsid() < 0) report(errno);
        break;
    case SpawnOptions::Grouping::sameGroup: break;
    }
    for (std::size_t i = 0; i < setup.moveCount; ++i) {
        if (::dup2(setup.moves[i].first, setup.moves[i].second) < 0) report(errno);
    }
    // Everything from firstClosed up goes, except the pipe that reports a failed exec (close-on-exec).
    if (errorPipe > setup.firstClosed)
        ::close_range(static_cast<unsigned>(setup.firstClosed), static_cast<unsigned>(errorPipe - 1), 0);
    ::close_range(static_cast<unsigned>(errorPipe + 1), ~0U, 0);
    if (setup.directory && ::chdir(setup.directory) != 0) report(errno);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.path, setup.argv, setup.envp);
    report(errno);
    ::_exit(127);
}

// The children started in groups of their own and not yet reaped or given away. A leader's id
// stays reserved until it is reaped, so signalling these groups never reaches a stranger; reaping
// takes this lock, so no signal is sent while a reap is under way.
//
// `own` holds every child this process forked itself, whoever waits for it: any other child is an
// orphan adopted as a subreaper, which only the orphan reaper reaps. A child is forked, recorded
// and later reaped and forgotten under the same lock, so the reaper never takes an exit status
// that its owner waits for.
struct StartedChildren {
    std::mutex lock;
    std::set<pid_t> leaders;
    std::set<pid_t> own;
    static StartedChildren& instance() {
        static StartedChildren* children = new StartedChildren;  // used up to the exit
        return *children;
    }
};

// Every child is forked by this one thread, which lives as long as the process: the kernel's
// parent-death signal follows the thread that forked, not the process.
class Spawner {
public:
    static Spawner& instance() {
        static std::mutex made;
        static Spawner* spawner = nullptr;  // never destroyed: its thread must outlive every child
        std::lock_guard guard(made);
        // A forked copy of this process (a test's child) has no spawner thread: it makes its own.
        if (!spawner || spawner->owner_ != ::getpid()) spawner = new Spawner;
        return *spawner;
    }

    pid_t start(const ChildSetup& setup) {
        pid_t pid = -1;
        std::exception_ptr failure;
        bool done = false;
        std::unique_lock guard(lock_);
        jobs_.push_back([&] {
            try {
                pid = forkChild(setup);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard finished(lock_);
            done = true;
            finishedJob_.notify_all();
        });
        newJob_.notify_one();
        finishedJob_.wait(guard, [&] { return done; });
        if (failure) std::rethrow_exception(failure);
        return pid;
    }

private:
    Spawner() {
        // The thread takes no signals meant for the others, and its children start with all blocked:
        // a thread of its own for that, not one of a blocking pool's, whose mask is the caller's.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        // Detached: the spawner lives as long as the process, and nothing may wait for it at exit.
        std::thread([this] { serve(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void serve() {
        std::unique_lock guard(lock_);
        for (;;) {
            newJob_.wait(guard, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            guard.unlock();
            job();
            guard.lock();
        }
    }

    static pid_t forkChild(const ChildSetup& setup) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot create pipe", errno);
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        // Above the child's targets, so that no dup2 there replaces it.
        if (writeEnd.get() < setup.firstClosed) {
            UniqueFd high(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, setup.firstClosed));
            if (!high) fail("cannot create pipe", errno);
            writeEnd = std::move(high);
        }
        const pid_t parent = ::getpid();
        auto& started = StartedChildren::instance();
        pid_t pid = -1;
        {
            std::lock_guard registry(started.lock);
            pid = ::fork();
            if (pid == 0) runChild(setup, parent, writeEnd.get());
            if (pid < 0) fail("cannot start " + std::string(setup.path), errno);
            // Set here too, so that a signal to the group right after we return cannot miss it.
            if (setup.grouping == SpawnOptions::Grouping::newGroup) ::setpgid(pid, pid);
            started.own.insert(pid);
            if (setup.grouping != SpawnOptions::Grouping::sameGroup) started.leaders.insert(pid);
        }
        writeEnd.reset();
        int error = 0;
        ssize_t n;
        do {
            n = ::read(readEnd.get(), &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return pid;  // the exec closed the pipe
        {
            std::lock_guard forget(started.lock);
            started.leaders.erase(pid);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            started.own.erase(pid);
        }
        fail("cannot start " + std::string(setup.path), error);
    }

    const pid_t owner_ = ::getpid();
    std::mutex lock_;
    std::condition_variable newJob_;
    std::condition_variable finishedJob_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace

std::string exitWording(const ProcessExit& exit) {
    return exit.exited ? "退出码 " + std::to_string(exit.code) : "被信号 " + std::to_string(exit.code) + " 终止";
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdinPipe(std::move(other.stdinPipe)), stdoutPipe(std::move(other.stdoutPipe)), stderrPipe(std::move(other.stderrPipe)),
      pid_(std::exchange(other.pid_, -1)), exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        reset();
        stdinPipe = std::move(other.stdinPipe);
        stdoutPipe = std::move(other.stdoutPipe);
        stderrPipe = std::move(other.stderrPipe);
        pid_ = std::exchange(other.pid_, -1);
        exit_ = std::exchange(other.exit_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
    stdinPipe.reset();
    stdoutPipe.reset();
    stderrPipe.reset();
    if (pid_ > 0 && !exit_) {
        ::killpg(pid_, SIGKILL);
        wait();
    }
    pid_ = -1;
    exit_.reset();
}

ProcessExit ChildProcess::wait() {
    if (exit_) return *exit_;
    if (pid_ <= 0) return {};
    // Wait without reaping, then reap under the registry's lock (see StartedChildren).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    started.leaders.erase(pid_);
    started.own.erase(pid_);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        // Someone else reaped it; its status is lost.
        exit_ = ProcessExit{false, 0};
        return *exit_;
    }
    exit_ = exitFromStatus(status);
    return *exit_;
}

std::optional<ProcessExit> ChildProcess::tryWait() {
    if (exit_) return exit_;
    if (pid_ <= 0) return std::nullopt;
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    started.leaders.erase(pid_);
    started.own.erase(pid_);
    exit_ = r == pid_ ? exitFromStatus(status) : ProcessExit{false, 0};
    return exit_;
}

bool ChildProcess::signal(int sig) const { return pid_ > 0 && !exit_ && ::kill(pid_, sig) == 0; }

bool ChildProcess::signalGroup(int sig) const { return pid_ > 0 && !exit_ && ::killpg(pid_, sig) == 0; }

pid_t ChildProcess::release() {
    if (pid_ > 0) {
        auto& started = StartedChildren::instance();
        std::lock_guard registry(started.lock);
        started.leaders.erase(pid_);
        // Whoever takes it over reaps it; in a subreaper, the orphan reaper does.
        started.own.erase(pid_);
    }
    exit_.reset();
    return std::exchange(pid_, -1);
}

std::size_t PlatformProcess::startedChildrenRunning() {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    std::size_t running = 0;
    for (auto leader = started.leaders.begin(); leader != started.leaders.end();) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(*leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            leader = started.leaders.erase(leader);  // reaped elsewhere: no longer ours to count
            continue;
        }
        if (info.si_pid == 0) ++running;
        ++leader;
    }
    return running;
}

void PlatformProcess::signalStartedGroups(int sig) {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    for (pid_t leader : started.leaders) ::killpg(leader, sig);
}

pid_t PlatformProcess::startOwnChild(const std::function<pid_t()>& start) {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    const pid_t pid = start();
    if (pid > 0) started.own.insert(pid);
    return pid;
}

std::optional<int> PlatformProcess::waitOwnChild(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    started.own.erase(pid);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return std::nullopt;
    return status;
}

bool PlatformProcess::signalOwnChild(pid_t pid, int sig) {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    return started.own.contains(pid) && ::kill(pid, sig) == 0;
}

namespace {

// This process's children, as the kernel lists them for each of its threads.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream list(it->path() / "children");
        long pid = 0;
        while (list >> pid) children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

}  // namespace

bool PlatformProcess::becomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

std::size_t PlatformProcess::reapOrphans() {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    std::size_t reaped = 0;
    for (pid_t child : childrenOfThisProcess()) {
        if (started.own.contains(child)) continue;
        pid_t r;
        do {
            r = ::waitpid(child, nullptr, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == child) ++reaped;
    }
    return reaped;
}

std::size_t PlatformProcess::signalOrphans(int sig, const std::function<bool(pid_t)>& ours) {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    std::size_t running = 0;
    for (pid_t child : childrenOfThisProcess()) {
        if (started.own.contains(child)) continue;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            continue;  // ended: only reaping is left
        if (!ours(child)) continue;
        ++running;
        // Unreaped, so neither its id nor a group of that id can be anyone else's.
        ::kill(child, sig);
        ::killpg(child, sig);
    }
    return running;
}

bool PlatformProcess::isOwnChild(pid_t pid) {
    auto& started = StartedChildren::instance();
    std::lock_guard registry(started.lock);
    return started.own.contains(pid);
}

void PlatformProcess::setRunMark(std::string mark) { runMarkStorage() = std::move(mark); }

const std::string& PlatformProcess::runMark() { return runMarkStorage(); }

std::string& PlatformProcess::runMarkStorage() {
    static std::string mark;
    return mark;
}

void PlatformProcess::markEnvironment(std::map<std::string, std::string>& environment) {
    if (!runMark().empty()) environment[std::string(runMarkVariable)] = runMark();
}

int32_t PlatformProcess::currentPID() { return static_cast<int32_t>(::getpid()); }

int32_t PlatformProcess::parentPID() { return static_cast<int32_t>(::getppid()); }

bool PlatformProcess::isAlive(int32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

void PlatformProcess::interrupt(int32_t pid) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGINT);
}

std::map<std::string, std::string> PlatformProcess::currentEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

ChildProcess PlatformProcess::spawn(const SpawnOptions& options) {
    const std::string path = locateExecutable(options);

    std::vector<std::string> argvStorage;
    argvStorage.push_back(options.argv0.value_or(options.executable));
    argvStorage.insert(argvStorage.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    char** envArray = environ;
    std::optional<std::map<std::string, std::string>> environment = options.environment;
    if (!runMark().empty()) {
        // What this run starts carries its mark, and so does all that descends from it; a
        // program meant to outlive us does not.
        if (!environment) environment = currentEnvironment();
        if (options.dieWithParent && options.carriesRunMark) markEnvironment(*environment);
        else environment->erase(std::string(runMarkVariable));
    }
    if (environment) {
        for (const auto& [key, value] : *environment) envStorage.push_back(key + "=" + value);
        for (auto& e : envStorage) envp.push_back(e.data());
        envp.push_back(nullptr);
        envArray = envp.data();
    }

    // Every descriptor the child receives is first duplicated above the range
    // of its targets, so that no dup2 in the child overwrites a later source.
    const int firstClosed = 3 + static_cast<int>(options.passFds.size());
    std::vector<UniqueFd> sources;           // ours, closed after the spawn
    std::vector<std::pair<int, int>> moves;  // (source, target in child)
    auto hand = [&](int fd, int target) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, firstClosed);
        if (high < 0) fail("cannot pass descriptor", errno);
        sources.emplace_back(high);
        moves.emplace_back(high, target);
    };

    UniqueFd parentEnds[3];
    const ChildStdio* modes[3] = {&options.stdinMode, &options.stdoutMode, &options.stderrMode};
    for (int target = 0; target < 3; ++target) {
        const ChildStdio& mode = *modes[target];
        switch (mode.kind) {
        case ChildStdio::Kind::inherit: break;
        case ChildStdio::Kind::null: {
            UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!devNull) fail("cannot open /dev/null", errno);
            hand(devNull.get(), target);
            break;
        }
        case ChildStdio::Kind::pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot create pipe", errno);
            UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
            if (target == 0) {
                hand(readEnd.get(), 0);
                parentEnds[0] = std::move(writeEnd);
            } else {
                hand(writeEnd.get(), target);
                parentEnds[target] = std::move(readEnd);
            }
            break;
        }
        case ChildStdio::Kind::fd: hand(mode.fd, target); break;
        }
    }
    for (std::size_t i = 0; i < options.passFds.size(); ++i) hand(options.passFds[i], 3 + static_cast<int>(i));

    const char* directory = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
    const ChildSetup setup{path.c_str(), argv.data(), envArray,         moves.data(),         moves.size(),
                           firstClosed,  directory,   options.grouping, options.dieWithParent};
    const pid_t pid = Spawner::instance().start(setup);
    ChildProcess child(pid);
    child.stdinPipe = std::move(parentEnds[0]);
    child.stdoutPipe = std::move(parentEnds[1]);
    child.stderrPipe = std::move(parentEnds[2]);
    return child;
}

}  // namespace wendro
