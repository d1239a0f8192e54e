#include "WendroAgentCore/Terminals/TerminalSessions.hpp"

#include "WendroProtocol/WorkspaceID.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroAgentCore/Workspace/WorkspaceFiles.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::terminal); }

using Code = WorkspaceFailure::Code;

// Shared by a creation and the blocking job that starts its terminal: a terminal that arrives
// after its creation was given up is closed at once instead of leaking.
class SpawnHandoff {
public:
    void deliver(const std::shared_ptr<PseudoTerminal>& terminal) {
        {
            std::lock_guard lock(mutex_);
            if (!abandoned_) {
                delivered_ = terminal;
                return;
            }
        }
        terminal->close();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    // The terminal that arrived before, for the caller to end.
    std::shared_ptr<PseudoTerminal> abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        return std::move(delivered_);
    }

private:
    std::mutex mutex_;
    bool abandoned_ = false;
    std::shared_ptr<PseudoTerminal> delivered_;
};

WorkspaceFailure spawnFailure(const PseudoTerminalError& error) {
    if (error.step() == "posix_spawn" &&
        (error.code() == EPERM || error.code() == ENOENT || error.code() == EACCES || error.code() == ENOTDIR))
        return WorkspaceFiles::errnoFailure(error.code());
    return WorkspaceFailure(Code::failed, "spawn");
}

std::int64_t millisecondsSince1970(Clock::WallTime time) {
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::string TerminalSessions::defaultShell() { return TerminalShell::userShell(); }

TerminalShell::Environment TerminalSessions::defaultEnvironment(const std::string& shell) {
    return TerminalShell::environment(PlatformProcess::currentEnvironment(), shell);
}

TerminalSessions::TerminalSessions(const asio::any_io_executor& executor, PseudoTerminalFactory factory,
                                   std::shared_ptr<WorkspaceBlockingExecutor> blocking, Configuration configuration,
                                   Clock& clock, ShellFunction shell, EnvironmentFunction environment)
    : Actor(executor), factory_(std::move(factory)), blocking_(std::move(blocking)), configuration_(configuration),
      clock_(clock), shell_(std::move(shell)), environment_(std::move(environment)) {}

asio::awaitable<void> TerminalSessions::setObserver(std::function<void(std::size_t)> observer) {
    auto body = [](std::shared_ptr<TerminalSessions> s, std::function<void(std::size_t)> f) -> asio::awaitable<void> {
        s->observer_ = std::move(f);
        s->lastReported_ = s->live_.size();
        if (s->observer_) s->observer_(s->live_.size());
        co_return;
    };
    co_await onActor(body(shared_from_this(), std::move(observer)));
}

asio::awaitable<std::size_t> TerminalSessions::liveCount() {
    auto body = [](std::shared_ptr<TerminalSessions> s) -> asio::awaitable<std::size_t> { co_return s->live_.size(); };
    co_return co_await onActor(body(shared_from_this()));
}

asio::awaitable<std::vector<TerminalSessionInfo>> TerminalSessions::list() {
    auto body = [](std::shared_ptr<TerminalSessions> s) -> asio::awaitable<std::vector<TerminalSessionInfo>> {
        auto sessions = s->sessions_;
        std::vector<TerminalSessionInfo> infos;
        infos.reserve(sessions.size());
        for (auto& [id, session] : sessions) infos.push_back(co_await session->info());
        std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
            return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
        });
        co_return infos;
    };
    co_return co_await onActor(body(shared_from_this()));
}

asio::awaitable<std::shared_ptr<TerminalSession>> TerminalSessions::session(std::string id) {
    auto body = [](std::shared_ptr<TerminalSessions> s, std::string key) -> asio::awaitable<std::shared_ptr<TerminalSession>> {
        auto found = s->sessions_.find(key);
        co_return found == s->sessions_.end() ? nullptr : found->second;
    };
    co_return co_await onActor(body(shared_from_this(), std::move(id)));
}

asio::awaitable<std::optional<bool>> TerminalSessions::hasExited(std::string id) {
    auto body = [](std::shared_ptr<TerminalSessions> s, std::string key) -> asio::awaitable<std::optional<bool>> {
        auto found = s->sessions_.find(key);
        if (found == s->sessions_.end()) co_return std::nullopt;
        auto session = found->second;
        co_return (co_await session->info()).exited.has_value();
    };
    co_return co_await onActor(body(shared_from_this(), std::move(id)));
}

asio::awaitable<std::string> TerminalSessions::create(std::string cwd, std::int64_t cols, std::int64_t rows) {
    co_return co_await onActor(createHere(std::move(cwd), cols, rows));
}

asio::awaitable<std::string> TerminalSessions::createHere(std::string cwd, std::int64_t cols, std::int64_t rows) {
    auto self = shared_from_this();
    if (cols < TerminalLimits::minDimension || cols > TerminalLimits::maxDimension || rows < TerminalLimits::minDimension ||
        rows > TerminalLimits::maxDimension)
        throw WorkspaceFailure(Code::invalid);
    const std::string directory = WorkspaceFiles::resolve(cwd);
    if (static_cast<int>(live_.size()) + creating_ >= configuration_.maxSessions)
        throw WorkspaceFailure(Code::failed, "too many terminals");
    ++creating_;
    const std::uint64_t epoch = epoch_;
    const std::string shellPath = shell_();
    const std::string name = TerminalShell::processName(shellPath);
    PseudoTerminalLaunch launch = TerminalShell::launch(shellPath, directory, environment_(shellPath),
                                                        static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
    auto handoff = std::make_shared<SpawnHandoff>();

    std::shared_ptr<PseudoTerminal> terminal;
    std::exception_ptr failure;
    try {
        auto job = [factory = factory_, launch = std::move(launch), handoff, directory]() -> std::shared_ptr<PseudoTerminal> {
            WorkspaceFiles::requireDirectory(directory);
            std::shared_ptr<PseudoTerminal> started;
            try {
                started = factory(launch);
            } catch (const PseudoTerminalError& error) {
                throw spawnFailure(error);
            } catch (const WorkspaceFailure&) {
                throw;
            } catch (const std::exception&) {
                throw WorkspaceFailure(Code::failed, "spawn");
            }
            handoff->deliver(started);
            return started;
        };
        terminal = co_await blocking_->run(std::move(job));
    } catch (const WorkspaceFailure&) {
        failure = std::current_exception();
    } catch (...) {
        failure = std::make_exception_ptr(WorkspaceFailure(Code::failed));
    }
    if (failure) {
        if (auto taken = handoff->abandon()) {
            taken->close();
            endTerminal(std::move(taken));
        }
        --creating_;
        std::rethrow_exception(failure);
    }
    if (epoch_ != epoch) {  // everything was closed meanwhile
        terminal->close();
        endTerminal(std::move(terminal));
        --creating_;
        throw WorkspaceFailure(Code::failed);
    }

    std::string id = newWorkspaceID();
    TerminalSessionInfo info{id, name, directory, cols, rows, millisecondsSince1970(clock_.now()), std::nullopt};
    auto session = std::make_shared<TerminalSession>(strand().get_inner_executor(), id, std::move(info), terminal,
                                                     configuration_.replayBytes, configuration_.coalesce, clock_);
    sessions_[id] = session;
    live_.insert(id);
    startReaper();
    reportLiveCount();
    std::weak_ptr<TerminalSessions> weak = self;
    session->start([weak, id] {
        if (auto registry = weak.lock()) registry->postToActor([registry, id] { registry->sessionEnded(id); });
    });
    log().info("手机开了一个终端，现有 ", logPublic(live_.size()), " 个");
    --creating_;
    co_return id;
}

asio::awaitable<void> TerminalSessions::close(std::string id) { co_await onActor(closeHere(std::move(id))); }

asio::awaitable<void> TerminalSessions::closeHere(std::string id) {
    auto self = shared_from_this();
    auto found = sessions_.find(id);
    if (found == sessions_.end()) throw WorkspaceFailure(Code::notFound);
    auto session = found->second;
    sessions_.erase(found);
    live_.erase(id);
    reportLiveCount();
    stopReaperIfEmpty();
    co_await session->close();
    endTerminal(session->pty());
    log().info("结束了一个手机终端，现有 ", logPublic(live_.size()), " 个");
}

asio::awaitable<void> TerminalSessions::closeAll() { co_await onActor(closeAllHere()); }

asio::awaitable<void> TerminalSessions::closeAllHere() {
    auto self = shared_from_this();
    ++epoch_;
    auto taken = std::move(sessions_);
    sessions_.clear();
    live_.clear();
    reportLiveCount();
    stopReaperIfEmpty();
    for (auto& [id, session] : taken) co_await session->close();
    // The hang-up sweeps run on their own threads: waiting for them one after another costs no more
    // than waiting for the slowest. Terminals closed one by one before are waited for too.
    std::vector<std::shared_ptr<PseudoTerminal>> terminals;
    for (auto& [id, session] : taken) terminals.push_back(session->pty());
    for (auto& [number, terminal] : ending_) terminals.push_back(terminal);
    for (auto& terminal : terminals) co_await terminal->shutdown();
    if (!taken.empty()) log().info("结束了全部手机终端（", logPublic(taken.size()), " 个）");
}

asio::awaitable<void> TerminalSessions::reapIdle() { co_await onActor(reapIdleHere()); }

asio::awaitable<void> TerminalSessions::reapIdleHere() {
    auto self = shared_from_this();
    const auto t = clock_.now();
    auto snapshot = sessions_;
    std::size_t reaped = 0;
    for (auto& [id, session] : snapshot) {
        auto idle = co_await session->idleSince();
        if (!idle || t - *idle < configuration_.idleReap || !sessions_.contains(id)) continue;
        sessions_.erase(id);
        live_.erase(id);
        co_await session->close();
        endTerminal(session->pty());
        ++reaped;
    }
    if (reaped > 0) {
        reportLiveCount();
        log().info("回收了 ", logPublic(reaped), " 个没人用的手机终端");
        stopReaperIfEmpty();
    }
}

void TerminalSessions::endTerminal(std::shared_ptr<PseudoTerminal> terminal) {
    const std::uint64_t number = ++endingMade_;
    ending_[number] = terminal;
    // Its terminal stays in ending_ until it is gone, and shutdown() awaits those itself.
    asio::co_spawn(strand(), finishEnding(weak_from_this(), number, std::move(terminal)), asio::detached);
}

asio::awaitable<void> TerminalSessions::finishEnding(std::weak_ptr<TerminalSessions> weak, std::uint64_t number,
                                                     std::shared_ptr<PseudoTerminal> terminal) {
    co_await terminal->shutdown();
    if (auto self = weak.lock()) self->ending_.erase(number);
}

void TerminalSessions::sessionEnded(const std::string& id) {
    live_.erase(id);
    reportLiveCount();
}

void TerminalSessions::reportLiveCount() {
    const std::size_t count = live_.size();
    if (lastReported_ == count) return;
    lastReported_ = count;
    if (observer_) observer_(count);
}

void TerminalSessions::startReaper() {
    if (reaper_ != 0) return;
    reaper_ = ++reapersMade_;
    reaperStop_ = std::make_unique<asio::cancellation_signal>();
    // Not awaited: it holds the sessions weakly, its signal ends its sleep and a pass checks its generation.
    asio::co_spawn(strand(), reaperLoop(weak_from_this(), reaper_, configuration_.reapInterval, &clock_),
                   asio::bind_cancellation_slot(reaperStop_->slot(), asio::detached));
}

void TerminalSessions::stopReaperIfEmpty() {
    if (!sessions_.empty() || reaper_ == 0) return;
    reaper_ = 0;
    // Ends the reaper's sleep; a pass under way sees its generation gone.
    if (reaperStop_) reaperStop_->emit(asio::cancellation_type::all);
}

asio::awaitable<void> TerminalSessions::reaperLoop(std::weak_ptr<TerminalSessions> weak, std::uint64_t generation,
                                                   Clock::Duration interval, Clock* clock) {
    for (;;) {
        try {
            co_await clock->sleepFor(interval);
        } catch (const std::exception&) {
            co_return;  // stopped
        }
        auto self = weak.lock();
        if (!self || self->reaper_ != generation) co_return;
        co_await self->reapIdleHere();
    }
}

}  // namespace wendro
