#pragma once

// Child processes in tests: running a program to its end with its output captured, re-running
// this test executable as a child (optionally as the unprivileged user nobody), and forking a
// child that runs a function as nobody.

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"

#include "Support/Files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro::testsupport {

// How long a wait for a peer's line may last (its first line once it listens, an answer): node
// programs start slowly on a busy machine, so this only ends a run that hangs.
inline constexpr int lineLimitMs = 60'000;

// The lines a child writes on a pipe of ours, taken as they come.
class PipeLines {
public:
    explicit PipeLines(int fd = -1) : fd_(fd) {}
    // The next line without its line feed, waiting at most `ms` milliseconds for it (0: only what
    // has arrived); none on a time-out or the end of the pipe.
    std::optional<std::string> next(int ms) {
        for (;;) {
            if (auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string pending_;
};

struct CapturedRun {
    ProcessExit exit;
    std::string out;
    std::string err;
};

// Runs the child to its end with stdout and stderr piped; stdin is /dev/null unless `input` is
// given or the options say otherwise.
inline CapturedRun runCaptured(SpawnOptions options, const std::string& input = {}) {
    options.stdoutMode = ChildStdio::pipe();
    options.stderrMode = ChildStdio::pipe();
    if (!input.empty()) options.stdinMode = ChildStdio::pipe();
    else if (options.stdinMode.kind == ChildStdio::Kind::inherit) options.stdinMode = ChildStdio::null();
    ChildProcess child = PlatformProcess::spawn(options);
    if (child.stdinPipe) {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(child.stdinPipe.get(), input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        child.stdinPipe.reset();
    }
    CapturedRun run;
    pollfd fds[2] = {{child.stdoutPipe.get(), POLLIN, 0}, {child.stderrPipe.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    run.exit = child.wait();
    return run;
}

// Runs the child to its end with stdout and stderr written to `file` (a file, not a pipe, so a
// helper it leaves running cannot hold the run open); `out` is what it wrote there.
inline CapturedRun runIntoFile(SpawnOptions options, const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("cannot write " + file.string());
    options.stdoutMode = ChildStdio::from(fd.get());
    options.stderrMode = ChildStdio::from(fd.get());
    CapturedRun run;
    run.exit = PlatformProcess::spawn(options).wait();
    run.out = readFile(file);
    return run;
}

// The path of this test executable, for re-running it as a child.
inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// setpriv's argument list that runs the rest as nobody.
inline std::vector<std::string> setprivArguments() { return {"--reuid=65534", "--regid=65534", "--clear-groups", "--"}; }

// Whether commands can run as the unprivileged user nobody via setpriv.
inline bool canDropPrivileges() {
    static const bool can = [] {
        if (::geteuid() != 0) return false;
        SpawnOptions o;
        o.executable = "setpriv";
        o.arguments = setprivArguments();
        o.arguments.push_back("true");
        try {
            return runCaptured(o).exit.success();
        } catch (const std::exception&) {
            return false;
        }
    }();
    return can;
}

// A child entry point of this test executable: when the environment names `variable`, `body`
// runs with its value before any test and the process ends. Use at namespace scope:
//   const bool child = testsupport::childEntry("WENDRO_X_CHILD", [](const char* value) { ... });
inline bool childEntry(const char* variable, void (*body)(const char* value)) {
    const char* value = std::getenv(variable);
    if (value == nullptr) return false;
    body(value);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
}

// Re-runs this test executable with `environment` (and PATH), so a childEntry takes over;
// as nobody when `asNobody`.
inline CapturedRun runSelfAsChild(std::map<std::string, std::string> environment, bool asNobody = false,
                                  std::vector<std::string> arguments = {}) {
    SpawnOptions o;
    if (asNobody) {
        o.executable = "setpriv";
        o.arguments = setprivArguments();
        o.arguments.push_back(selfExecutable());
    } else {
        o.executable = selfExecutable();
    }
    o.arguments.insert(o.arguments.end(), arguments.begin(), arguments.end());
    environment.try_emplace("PATH", "/usr/bin:/bin");
    o.environment = std::move(environment);
    return runCaptured(std::move(o));
}

// Forks a child that switches to nobody and runs `body`; returns what the body returned, or
// "setuid failed". Needs root.
inline std::string forkAsNobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = "setuid failed";
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return seen;
}

}  // namespace wendro::testsupport
