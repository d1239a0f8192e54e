#include "WendroAgentCore/Worktrees/GitRunner.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace wendro {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::map<std::string, std::string> gitEnvironment(const std::string& git, const GitRunOptions& options) {
    auto environment = PlatformProcess::currentEnvironment();
    environment["GIT_OPTIONAL_LOCKS"] = "0";
    environment["GIT_TERMINAL_PROMPT"] = "0";
    environment["GIT_PAGER"] = "cat";
    environment["LC_ALL"] = "C";
    if (options.completesSearchPath) {
        std::vector<std::string> entries = AgentBinary::executableDirectories(git);
        entries.emplace_back("/opt/homebrew/bin");
        entries.emplace_back("/usr/local/bin");
        auto inherited = PlatformPath::searchPath(environment);
        for (auto& entry : PlatformPath::splitSearchPath(inherited.value_or("/usr/bin:/bin:/usr/sbin:/sbin")))
            entries.push_back(std::move(entry));
        std::vector<std::string> unique;
        std::set<std::string> seen;
        for (auto& entry : entries)
            if (seen.insert(entry).second) unique.push_back(std::move(entry));
        PlatformPath::setSearchPath(environment, PlatformPath::joinSearchPath(unique));
    }
    for (const auto& [key, value] : options.extraEnvironment) environment[key] = value;
    return environment;
}

SteadyClock::duration toSteady(std::chrono::duration<double> d) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::max(d, std::chrono::duration<double>::zero()));
}

// Reads both pipes to their end and reaps the child. Past the time limit the group gets SIGTERM,
// a grace period later SIGKILL, and after one more grace period pipes that something outside the
// group still holds open are let go.
GitOutput collect(ChildProcess& child, const GitRunOptions& options) {
    GitOutput out;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    UniqueFd exitFd(pidfd >= 0 ? pidfd : -1);
    const auto grace = toSteady(options.grace);
    auto nextStep = SteadyClock::now() + toSteady(options.timeout);
    int stage = 0;  // 0 running, 1 SIGTERM sent, 2 SIGKILL sent, 3 pipes abandoned
    std::optional<ProcessExit> exit;
    char buffer[65536];
    for (;;) {
        if (!exit && !exitFd) exit = child.tryWait();  // no pidfd: look each round
        const bool pipesOpen = child.stdoutPipe || child.stderrPipe;
        if (exit && !pipesOpen) break;
        if (stage == 3 && !exit) {
            exit = child.wait();  // SIGKILL went out a grace period ago
            break;
        }
        pollfd fds[3];
        int count = 0;
        if (child.stdoutPipe) fds[count++] = {child.stdoutPipe.get(), POLLIN, 0};
        if (child.stderrPipe) fds[count++] = {child.stderrPipe.get(), POLLIN, 0};
        if (!exit && exitFd) fds[count++] = {exitFd.get(), POLLIN, 0};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(nextStep - SteadyClock::now()).count();
        int wait = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        if (!exitFd && !exit) wait = std::min(wait, 50);
        int ready = 0;
        if (count > 0) {
            ready = ::poll(fds, static_cast<nfds_t>(count), wait);
        } else {
            ::usleep(static_cast<useconds_t>(wait) * 1000);
        }
        if (ready < 0 && errno != EINTR) break;
        if (SteadyClock::now() >= nextStep && !exit) {
            if (stage == 0) child.signalGroup(SIGTERM);
            if (stage == 1) child.signalGroup(SIGKILL);
            ++stage;
            nextStep = SteadyClock::now() + grace;
        } else if (SteadyClock::now() >= nextStep && exit) {
            // Ended, but something outside its group keeps the pipes open: take what came.
            child.stdoutPipe.reset();
            child.stderrPipe.reset();
            break;
        }
        if (ready <= 0) continue;
        for (int i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (exitFd && fds[i].fd == exitFd.get()) {
                exit = child.tryWait();
                continue;
            }
            const bool isOut = child.stdoutPipe && fds[i].fd == child.stdoutPipe.get();
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                (isOut ? child.stdoutPipe : child.stderrPipe).reset();
                continue;
            }
            if (isOut) {
                out.standardOutput.append(buffer, static_cast<std::size_t>(got));
            } else if (out.standardError.size() < GitRunner::standardErrorLimit) {
                const auto room = GitRunner::standardErrorLimit - out.standardError.size();
                out.standardError.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            }
        }
    }
    if (!exit) exit = child.wait();
    if (!exit->exited) throw ConnectorError(options.timeoutMessage);
    out.status = static_cast<std::int32_t>(exit->code);
    return out;
}

// Runs in flight across the process, for waitUntilIdle.
struct InFlight {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};

InFlight& inFlight() {
    static InFlight* runs = new InFlight;  // never destroyed: a run may end after static destruction began
    return *runs;
}

// A git run's thread outlives the io_context its caller waits on when the daemon ends mid-run.
// This service of that context lets the thread post its result only while the context lives,
// and drops the waiters still parked in the runs when the context shuts down.
class GitRunGuard final : public asio::execution_context::service {
public:
    using Box = OneShotContinuation<GitOutput>;
    struct State {
        std::mutex mutex;
        bool alive = true;
        std::set<std::shared_ptr<Box>> waiting;
    };
    static inline asio::execution_context::id id;

    explicit GitRunGuard(asio::execution_context& context) : asio::execution_context::service(context) {}
    std::shared_ptr<State> state() const { return state_; }

private:
    void shutdown() override {
        std::set<std::shared_ptr<Box>> waiting;
        {
            std::lock_guard lock(state_->mutex);
            state_->alive = false;
            waiting.swap(state_->waiting);
        }
        for (const auto& box : waiting) box->abandon();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

void GitRunner::waitUntilIdle() {
    auto& runs = inFlight();
    std::unique_lock lock(runs.mutex);
    runs.changed.wait(lock, [&] { return runs.count == 0; });
}

const std::vector<std::string>& GitRunner::gitCandidates() {
    static const std::vector<std::string> candidates{"/usr/bin/git", "/usr/local/bin/git", "/bin/git"};
    return candidates;
}

std::optional<std::string> GitRunner::findGit() {
    for (const auto& candidate : gitCandidates())
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return std::nullopt;
}

asio::awaitable<GitOutput> GitRunner::run(std::vector<std::string> arguments, std::string folder,
                                          GitRunOptions options) {
    auto git = findGit();
    if (!git) throw ConnectorError(std::string(notFoundMessage));
    SpawnOptions spawn;
    spawn.executable = *git;
    spawn.arguments = std::move(arguments);
    spawn.environment = gitEnvironment(*git, options);
    spawn.workingDirectory = std::move(folder);
    spawn.stdinMode = ChildStdio::null();
    spawn.stdoutMode = ChildStdio::pipe();
    spawn.stderrMode = options.capturesStandardError ? ChildStdio::pipe() : ChildStdio::null();
    spawn.grouping = SpawnOptions::Grouping::newGroup;
    ChildProcess child;
    try {
        child = PlatformProcess::spawn(spawn);
    } catch (const SpawnError& error) {
        throw ConnectorError("起不了 git：" + std::string(std::strerror(error.error)));
    }
    auto box = OneShotContinuation<GitOutput>::create();
    auto executor = co_await asio::this_coro::executor;
    auto guard = asio::use_service<GitRunGuard>(asio::query(executor, asio::execution::context)).state();
    {
        std::lock_guard lock(guard->mutex);
        guard->waiting.insert(box);
    }
    {
        std::lock_guard lock(inFlight().mutex);
        ++inFlight().count;
    }
    // Detached, but bounded by git's time limit and guarded: it posts only to a live context.
    std::thread([box, guard, child = std::move(child), options = std::move(options)]() mutable {
        std::optional<GitOutput> result;
        std::exception_ptr error;
        try {
            result = collect(child, options);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(guard->mutex);
            if (guard->alive) {
                if (result) box->resumeReturning(std::move(*result));
                else box->resumeThrowing(error);
            }
            guard->waiting.erase(box);
        }
        box.reset();
        auto& runs = inFlight();
        std::lock_guard lock(runs.mutex);
        --runs.count;
        runs.changed.notify_all();
    }).detach();
    co_return co_await box->value();
}

GitRun GitRunner::make(GitRunOptions options) {
    return [options = std::move(options)](std::vector<std::string> arguments, std::string folder) {
        return run(std::move(arguments), std::move(folder), options);
    };
}

}  // namespace wendro
