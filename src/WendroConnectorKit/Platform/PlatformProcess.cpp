#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wendro {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw SpawnError(what + ": " + std::strerror(error), error);
}

ProcessExit exitFromStatus(int status) {
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
    return {false, 0};
}

// posix_spawn's C structures, released on every path.
struct SpawnResources {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool haveActions = false;
    bool haveAttributes = false;
    ~SpawnResources() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes) posix_spawnattr_destroy(&attributes);
    }
};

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

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : stdinPipe(std::move(other.stdinPipe)),
      stdoutPipe(std::move(other.stdoutPipe)),
      stderrPipe(std::move(other.stderrPipe)),
      pid_(std::exchange(other.pid_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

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

ChildProcess::~ChildProcess() {
    reset();
}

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
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    exit_ = r == pid_ ? exitFromStatus(status) : ProcessExit{false, 0};
    return exit_;
}

bool ChildProcess::signal(int sig) const {
    return pid_ > 0 && !exit_ && ::kill(pid_, sig) == 0;
}

bool ChildProcess::signalGroup(int sig) const {
    return pid_ > 0 && !exit_ && ::killpg(pid_, sig) == 0;
}

pid_t ChildProcess::release() {
    exit_.reset();
    return std::exchange(pid_, -1);
}

int32_t PlatformProcess::currentPID() {
    return static_cast<int32_t>(::getpid());
}

int32_t PlatformProcess::parentPID() {
    return static_cast<int32_t>(::getppid());
}

bool PlatformProcess::isAlive(int32_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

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
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) envStorage.push_back(key + "=" + value);
        for (auto& e : envStorage) envp.push_back(e.data());
        envp.push_back(nullptr);
        envArray = envp.data();
    }

    // Every descriptor the child receives is first duplicated above the range
    // of its targets, so that no dup2 in the child overwrites a later source.
    const int firstClosed = 3 + static_cast<int>(options.passFds.size());
    std::vector<UniqueFd> sources;  // ours, closed after the spawn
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
            case ChildStdio::Kind::inherit:
                break;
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
            case ChildStdio::Kind::fd:
                hand(mode.fd, target);
                break;
        }
    }
    for (std::size_t i = 0; i < options.passFds.size(); ++i) hand(options.passFds[i], 3 + static_cast<int>(i));

    SpawnResources res;
    if (int e = posix_spawn_file_actions_init(&res.actions)) fail("posix_spawn_file_actions_init", e);
    res.haveActions = true;
    for (auto [source, target] : moves) {
        if (int e = posix_spawn_file_actions_adddup2(&res.actions, source, target)) fail("adddup2", e);
    }
    if (int e = posix_spawn_file_actions_addclosefrom_np(&res.actions, firstClosed)) fail("addclosefrom", e);
    if (options.workingDirectory) {
        if (int e = posix_spawn_file_actions_addchdir_np(&res.actions, options.workingDirectory->c_str()))
            fail("addchdir", e);
    }

    if (int e = posix_spawnattr_init(&res.attributes)) fail("posix_spawnattr_init", e);
    res.haveAttributes = true;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&res.attributes, &empty);
    posix_spawnattr_setsigdefault(&res.attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    switch (options.grouping) {
        case SpawnOptions::Grouping::newGroup:
            posix_spawnattr_setpgroup(&res.attributes, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
            break;
        case SpawnOptions::Grouping::newSession:
            flags |= POSIX_SPAWN_SETSID;
            break;
        case SpawnOptions::Grouping::sameGroup:
            break;
    }
    posix_spawnattr_setflags(&res.attributes, flags);

    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, path.c_str(), &res.actions, &res.attributes, argv.data(), envArray))
        fail("cannot start " + path, e);

    ChildProcess child(pid);
    child.stdinPipe = std::move(parentEnds[0]);
    child.stdoutPipe = std::move(parentEnds[1]);
    child.stderrPipe = std::move(parentEnds[2]);
    return child;
}

}  // namespace wendro
