#include "WendroAgentCore/Worktrees/GitRunner.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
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
    // A repository's own config must not make our git run its programs: no file monitor, no
    // hooks, no external diff or pager, and no transport at all. Added after whatever
    // configuration the environment already passes on. Signing stays the user's choice.
    static const std::pair<const char*, const char*> guards[] = {
        {"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}, {"diff.external", ""},
        {"core.pager", "cat"},       {"protocol.allow", "never"},
    };
    std::size_t count = 0;
    if (auto found = environment.find("GIT_CONFIG_COUNT"); found != environment.end()) {
        const auto& text = found->second;
        std::size_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && value < 1000) count = value;
    }
    for (const auto& [key, value] : guards) {
        environment["GIT_CONFIG_KEY_" + std::to_string(count)] = key;
        environment["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
        ++count;
    }
    environment["GIT_CONFIG_COUNT"] = std::to_string(count);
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

// Reads both pipes to their end and reaps the child. Past the time limit, or as soon as `stopFd`
// becomes readable, the group gets SIGTERM, a grace period later SIGKILL, and after one more
// grace period pipes that something outside the group still holds open are let go.
GitOutput collect(ChildProcess& child, const GitRunOptions& options, int stopFd) {
    GitOutput out;
    // The exit watched in the same poll as the pipes and the stop, on this thread; watchProcessExit
    // would need an executor to call back on, and this thread has none.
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
        pollfd fds[4];
        int count = 0;
        if (child.stdoutPipe) fds[count++] = {child.stdoutPipe.get(), POLLIN, 0};
        if (child.stderrPipe) fds[count++] = {child.stderrPipe.get(), POLLIN, 0};
        if (!exit && exitFd) fds[count++] = {exitFd.get(), POLLIN, 0};
        if (stage == 0 && !exit) fds[count++] = {stopFd, POLLIN, 0};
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
            if (fds[i].fd == stopFd) {
                child.signalGroup(SIGTERM);
                stage = 1;
                nextStep = SteadyClock::now() + grace;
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

// The git runs of one execution context, each on a thread of its own that the context owns: the
// end of the context stops the runs still in flight (SIGTERM, which git answers by removing its
// lock files) and joins their threads before the context's queue goes, so a result is only ever
// posted to a context that is still there. Not on a BlockingPool: on a fixed pool a run could
// queue behind hung ones while its git waits, a pool with limits would refuse a run past its cap,
// and neither stops the runs in flight when the context ends.
class GitRuns final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit GitRuns(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~GitRuns() override { shutdown(); }

    void start(ChildProcess child, GitRunOptions options, std::shared_ptr<OneShotContinuation<GitOutput>> box) {
        std::list<Run> finished;
        std::lock_guard lock(mutex_);
        if (closed_) {
            box->resumeThrowing(ConnectorError(options.timeoutMessage));
            return;
        }
        finished.splice(finished.end(), finished_);
        UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!stop) throw ConnectorError("起不了 git：" + std::string(std::strerror(errno)));
        auto& run = runs_.emplace_back();
        run.stop = std::move(stop);
        auto place = std::prev(runs_.end());
        run.thread = std::thread([this, place, stopFd = run.stop.get(), box = std::move(box), child = std::move(child),
                                  options = std::move(options)]() mutable {
            try {
                box->resumeReturning(collect(child, options, stopFd));
            } catch (...) {
                box->resumeThrowing(std::current_exception());
            }
            // Joined by the next run or by the end of the context.
            std::lock_guard ended(mutex_);
            if (!closed_) finished_.splice(finished_.end(), runs_, place);
        });
        // `finished` joins the earlier runs' threads once the lock is let go.
    }

private:
    struct Run {
        std::thread thread;
        UniqueFd stop;
        ~Run() {
            if (thread.joinable()) thread.join();
        }
    };

    void shutdown() override {
        std::list<Run> runs;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            runs.splice(runs.end(), runs_);
            runs.splice(runs.end(), finished_);
        }
        const std::uint64_t one = 1;
        for (auto& run : runs)
            if (run.stop) (void)!::write(run.stop.get(), &one, sizeof one);
        runs.clear();  // joins
    }

    std::mutex mutex_;
    bool closed_ = false;
    std::list<Run> runs_;
    std::list<Run> finished_;
};

}  // namespace

const std::vector<std::string>& GitRunner::gitCandidates() {
    static const std::vector<std::string> candidates{"/usr/bin/git", "/usr/local/bin/git", "/bin/git"};
    return candidates;
}

std::optional<std::string> GitRunner::findGit() {
    for (const auto& candidate : gitCandidates())
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    return std::nullopt;
}

asio::awaitable<GitOutput> GitRunner::run(std::vector<std::string> arguments, std::string folder, GitRunOptions options) {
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
    // What git starts and leaves running is the user's (the gpg-agent a signature starts serves
    // the desk too): the stop leaves it. git itself still ends with us.
    spawn.carriesRunMark = false;
    ChildProcess child;
    try {
        child = PlatformProcess::spawn(spawn);
    } catch (const SpawnError& error) {
        throw ConnectorError("起不了 git：" + std::string(std::strerror(error.error)));
    }
    auto box = OneShotContinuation<GitOutput>::create();
    auto executor = co_await asio::this_coro::executor;
    asio::use_service<GitRuns>(asio::query(executor, asio::execution::context))
        .start(std::move(child), std::move(options), box);
    co_return co_await box->value();
}

GitRun GitRunner::make(GitRunOptions options) {
    return [options = std::move(options)](std::vector<std::string> arguments, std::string folder) {
        return run(std::move(arguments), std::move(folder), options);
    };
}

}  // namespace wendro
