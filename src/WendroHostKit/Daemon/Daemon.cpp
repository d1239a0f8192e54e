#include "WendroHostKit/Daemon/Daemon.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/LogLineQueue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/ResidentPages.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/MainContext.hpp"
#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/AgentSettings.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/Daemon/DaemonAssembly.hpp"
#include "WendroHostKit/Daemon/DaemonLeftovers.hpp"
#include "WendroHostKit/Daemon/DaemonLog.hpp"
#include "WendroHostKit/Daemon/DaemonRequests.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace wendro {

namespace {

// Lines queued for the log go out before the process ends (they wait for a disk that hangs).
[[noreturn]] void exitAfterLog(int status) {
    if (LogLineQueue* log = LogLineQueue::standardError()) log->flush();
    ::_exit(status);
}

asio::awaitable<void> answer(std::shared_ptr<Daemon> daemon, AdminRequest request, std::function<void(AdminResponse)> reply) {
    AdminResponse response;
    try {
        response = co_await daemon->handle(std::move(request));
    } catch (const std::exception& error) {
        response = AdminResponse::failure(error.what());
    }
    reply(std::move(response));
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// What the host's services started and have not seen end (an agent slow to stop, one that ignores
// SIGTERM, a git still running) is asked to stop, given a short grace, then killed with its group:
// the daemon leaves no child behind, and all of it fits well inside the watchdog's time.
constexpr std::chrono::seconds childStopGrace{2};
constexpr std::chrono::seconds childKillWait{1};

asio::awaitable<void> waitForStartedChildren(std::chrono::steady_clock::duration limit, const DaemonLeftovers& leftovers) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((PlatformProcess::startedChildrenRunning() > 0 || leftovers.anyLeft()) &&
           std::chrono::steady_clock::now() < deadline)
        co_await pause(std::chrono::milliseconds(20));
}

// Together with them goes what they left: orphans adopted, and whatever carries this run's mark
// in another group or session.
asio::awaitable<void> endStartedChildren(const DaemonLeftovers& leftovers) {
    PlatformProcess::signalStartedGroups(SIGTERM);
    leftovers.signal(SIGTERM);
    co_await waitForStartedChildren(childStopGrace, leftovers);
    // Also what an ended leader left in its group.
    PlatformProcess::signalStartedGroups(SIGKILL);
    leftovers.signal(SIGKILL);
    co_await waitForStartedChildren(childKillWait, leftovers);
}

// While the host stops its agents: what they started elsewhere (a session of its own holding an
// agent's output open) can keep an agent's end from coming; after the grace it is ended too.
asio::awaitable<void> endStraysOfASlowStop(std::shared_ptr<const DaemonLeftovers> leftovers,
                                           std::shared_ptr<const bool> hostStopped) {
    co_await pause(childStopGrace);
    if (*hostStopped) co_return;
    leftovers->signalStrays(SIGTERM);
    co_await pause(childKillWait);
    if (*hostStopped) co_return;
    leftovers->signalStrays(SIGKILL);
}

// The exits of children come through a signalfd: SIGCHLD stays blocked in every thread, so it
// interrupts no call anywhere. Each one lets the orphan reaper collect what ended.
void reapOrphansOnExits(asio::io_context& io) {
    sigset_t childExits;
    sigemptyset(&childExits);
    sigaddset(&childExits, SIGCHLD);
    const int fd = ::signalfd(-1, &childExits, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        Daemon::log().error("signalfd 失败：", logPublic(std::string(std::strerror(errno))));
        return;
    }
    struct Reaper {
        static void arm(std::shared_ptr<asio::posix::stream_descriptor> exits) {
            exits->async_wait(asio::posix::stream_descriptor::wait_read, [exits](const boost::system::error_code& ec) {
                if (ec) return;
                signalfd_siginfo info{};
                while (::read(exits->native_handle(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                }
                PlatformProcess::reapOrphans();
                arm(exits);
            });
        }
    };
    Reaper::arm(std::make_shared<asio::posix::stream_descriptor>(io, fd));
    PlatformProcess::reapOrphans();  // an exit before the descriptor was there
}

// In the background (standard error is daemon.log) the log is moved aside when it grows past its
// limit, at start and then every half minute, so a chatty run cannot fill the disk.
void keepLogSmall(std::shared_ptr<asio::steady_timer> timer, std::string file) {
    // Under the journal, a terminal or /dev/null there is no log of ours to look at again.
    if (!DaemonLog::rotateStandardError(file) && !DaemonLog::standardErrorIs(file)) return;
    timer->expires_after(std::chrono::seconds(30));
    timer->async_wait([timer, file](const boost::system::error_code& ec) {
        if (!ec) keepLogSmall(timer, file);
    });
}

// Code and constants used only since the last burst of work (start-up, a pairing, a command) stay
// mapped until handed back; once the host's state has rested for this long, the daemon hands
// back every such page it has not changed, and what its idle loops use maps back in.
constexpr std::chrono::seconds quietBeforeRelease{30};

void releasePagesWhenQuiet(const std::shared_ptr<asio::steady_timer>& timer) {
    timer->expires_after(quietBeforeRelease);  // a wait already set ends as cancelled
    timer->async_wait([](const boost::system::error_code& ec) {
        if (!ec) (void)ResidentPages::releaseUnchangedFilePages();
    });
}

// Hears every change of the host's state (all on the main context) and starts the quiet time again.
class QuietTime final : public ChangeListener {
public:
    explicit QuietTime(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
    void changed() override { releasePagesWhenQuiet(timer_); }

private:
    std::shared_ptr<asio::steady_timer> timer_;
};

// The other two folders of the host: one of another user is refused outright; one that cannot be
// made is reported by whoever writes into it. What another user left while they stood open (a
// replay floor far ahead, a run record that names processes to end, a link to write through) is
// set aside before anything reads them.
void prepareHostFolders(const HostPaths& paths) {
    for (const auto& folder : {paths.runtimeDirectory, paths.dataDirectory}) {
        try {
            HostPaths::ensureDirectory(folder);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::operation_not_permitted) continue;
            Daemon::log().error(logPublic(error.what()));
            exitAfterLog(1);
        }
    }
    const auto ownFiles = paths.ownFiles();
    for (const auto& folder : {paths.dataDirectory, paths.runtimeDirectory})
        for (const auto& entry : HostPaths::setAsideForeignEntries(folder, ownFiles)) {
            const std::string why = entry.owner ? "它属于另一个用户（uid " + std::to_string(*entry.owner) + "）"
                                                : std::string("它是一个符号链接");
            if (entry.movedTo) {
                Daemon::log().warning("不读 ", logPublic(entry.path), "：", logPublic(why), "，已移到 ",
                                      logPublic(*entry.movedTo));
            } else {
                Daemon::log().error("不读 ", logPublic(entry.path), "：", logPublic(why), "，但移不开");
            }
        }
}

void stopOnSignals(std::shared_ptr<asio::signal_set> set, std::weak_ptr<Daemon> daemon) {
    set->async_wait([set, daemon](const boost::system::error_code& ec, int number) {
        if (ec) return;
        if (auto self = daemon.lock()) self->shutdown("收到信号 " + std::to_string(number));
        stopOnSignals(set, daemon);
    });
}

}  // namespace

Daemon::Daemon(HostPaths paths, Environment environment, bool background)
    : paths_(std::move(paths)), environment_(std::move(environment)), background_(background) {}

Daemon::~Daemon() = default;

const PlatformLogger& Daemon::log() { return logger(LogArea::daemon); }

std::optional<std::string> Daemon::relayOverride(const Environment& environment) {
    auto found = environment.find("WENDRO_RELAY_URL");
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

double Daemon::handlerTimeout(const AdminRequest& request) {
    switch (request.kind) {
    case AdminRequest::Kind::status:
    case AdminRequest::Kind::settings:
    case AdminRequest::Kind::phoneTasks: return 4;
    default: return AdminServer::longRequestLimit;
    }
}

void Daemon::run() {
    // Before any thread, which inherits the mask (see reapOrphansOnExits). As a subreaper the
    // daemon adopts what its agents orphan, so it can reap it and end it at the stop.
    sigset_t childExits;
    sigemptyset(&childExits);
    sigaddset(&childExits, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &childExits, nullptr);
    // Standard error may be daemon.log on a disk that hangs: no thread that carries the relay, a
    // terminal or a command waits for it.
    LogLineQueue::takeStandardError();
    if (!PlatformProcess::becomeSubreaper()) log().error("没能成为子进程的收养者（PR_SET_CHILD_SUBREAPER）");
    // The shell's folder stays free to be removed or unmounted; nothing here is relative to it.
    if (::chdir(paths_.home.c_str()) != 0 && ::chdir("/") != 0) log().warning("换不了工作目录");
    if (const auto relay = relayOverride(environment_); relay && RelayEnvironment::carriesCredentials(*relay)) {
        log().error(logPublic(RelayEnvironment::credentialsRefusal));
        exitAfterLog(2);
    }
    try {
        lock_ = std::make_unique<InstanceLock>(InstanceLock::acquire(paths_.lockFile(), lockWait));
    } catch (const InstanceLock::Failure& failure) {
        log().error(logPublic(failure.what()));
        exitAfterLog(2);
    } catch (const std::exception& error) {
        log().error(logPublic(error.what()));
        exitAfterLog(1);
    }

    prepareHostFolders(paths_);
    // What the start writes to disk waits for the admin socket (see recordRun).
    leftovers_ = std::make_shared<DaemonLeftovers>(paths_.runsFile());
    leftovers_->beginRun();
    // The command log outlives a stop: gone while a run of this boot is on record, it was removed or
    // renamed by someone else, and what that run accepted may be run again if the relay replays it.
    const auto commandLog = HostFiles::standard(paths_.dataDirectory, paths_.home).relayCommands;
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(commandLog, missing)) && leftovers_->earlierRunOnRecord())
        log().warning(logPublic(commandLog.filename().string()),
                      " 不见了，而这次开机里之前的运行还在记录上：它接过的命令若被中继重放，可能再执行一次");

    main_ = std::make_unique<MainContext>();
    reapOrphansOnExits(main_->ioContext());
    makeHost();

    std::weak_ptr<Daemon> weak = weak_from_this();
    auto handler = [weak](AdminRequest request, std::function<void(AdminResponse)> reply) {
        auto self = weak.lock();
        if (!self) return reply(AdminResponse::failure("后台正在退出"));
        // Not awaited: the admin server's own timeout answers for a handler that does not end.
        asio::co_spawn(self->main_->executor(), answer(self, std::move(request), std::move(reply)), asio::detached);
    };
    admin_ = std::make_unique<AdminServer>(paths_.adminSocketPath(), handler, &Daemon::handlerTimeout);
    try {
        admin_->start();
    } catch (const std::exception& error) {
        std::string text = error.what();
        if (auto system = dynamic_cast<const std::system_error*>(&error)) text = system->code().message();
        log().error("管理 socket 起不来（", logPublic(paths_.adminSocketPath()), "）：", logPublic(text));
        exitAfterLog(1);
    }

    ::signal(SIGPIPE, SIG_IGN);
    stopOnSignals(std::make_shared<asio::signal_set>(main_->ioContext(), SIGTERM, SIGINT, SIGHUP), weak);

    keepLogSmall(std::make_shared<asio::steady_timer>(main_->ioContext()), paths_.logFile());
    auto release = std::make_shared<asio::steady_timer>(main_->ioContext());
    auto quiet = std::make_shared<QuietTime>(release);
    for (ChangeSignal* signal : host_->changeSignals()) signal->subscribe(quiet);
    releasePagesWhenQuiet(release);

    // The daemon's start has no owner to wait for it: the process ends through shutdown().
    asio::co_spawn(main_->executor(), start(shared_from_this()), asio::detached);
    main_->run();
    exitAfterLog(0);
}

asio::awaitable<void> Daemon::start(std::shared_ptr<Daemon> self) {
    co_await self->recordRun();
    if (self->stopping_) co_return;
    co_await self->host_->start();
    log().info("已启动：", logPublic(self->host_->status().statusText()));
    if (auto error = self->host_->lifecycle().lastError()) log().error(logPublic(*error));
}

// A slow disk holds up no answer of the admin socket: the start's durable writes come after it
// listens, off the main context. The host starts only once they are done, so every child it
// starts carries a mark already on record, and the next start ends what a killed run left.
asio::awaitable<void> Daemon::recordRun() {
    auto job = [leftovers = leftovers_, paths = paths_] {
        leftovers->recordRun();
        // Writes cut short by a kill leave their temporary files (a token among them); a write
        // in progress holds its own locked, so the sweep leaves it.
        AtomicFile::sweepTemporaries(paths.configDirectory);
        AtomicFile::sweepTemporaries(paths.dataDirectory);
        try {
            AtomicFile::write(paths.pidFile(), std::to_string(::getpid()) + "\n");
        } catch (const std::system_error&) {
            // A pid file that cannot be written does not stop the daemon.
        }
    };
    try {
        co_await runBlocking(assembly_->blockingPool.get(), std::move(job));
    } catch (const std::exception& error) {
        log().error(logPublic(error.what()));
    }
    recorded_.finish();
}

void Daemon::shutdown(const std::string& reason) {
    if (stopping_) return;
    stopping_ = true;
    log().notice(logPublic(reason), "，正在收尾…");
    auto watchdog = std::make_shared<asio::steady_timer>(main_->ioContext());
    watchdog->expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(watchdogSeconds)));
    watchdog->async_wait([watchdog](const boost::system::error_code& ec) {
        if (ec) return;
        log().error("收尾超时，直接退出");
        exitAfterLog(1);
    });
    // The watchdog's exit loses what is not on record: the commands whose answers the relay took
    // would be answered again by the next start.
    auto relayDeadline = std::make_shared<asio::steady_timer>(main_->ioContext());
    relayDeadline->expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(relayDeadlineSeconds)));
    relayDeadline->async_wait([relayDeadline, weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->host_) return;
        log().notice("收尾太慢，先断开 relay，记下已回复的命令");
        self->host_->relayLink().endQuittingSessionNow();
    });
    // The end itself: it ends the process, and the watchdog above bounds it.
    asio::co_spawn(main_->executor(), finishShutdown(shared_from_this()), asio::detached);
}

asio::awaitable<void> Daemon::finishShutdown(std::shared_ptr<Daemon> self) {
    if (self->admin_) self->admin_->stop();
    // The record names what is to be ended, and is removed below.
    co_await self->recorded_.wait();
    auto hostStopped = std::make_shared<bool>(false);
    // Detached: it only signals, and the exit below ends it.
    asio::co_spawn(self->main_->executor(), endStraysOfASlowStop(self->leftovers_, hostStopped), asio::detached);
    if (self->host_) co_await self->host_->shutdown();
    *hostStopped = true;
    co_await endStartedChildren(*self->leftovers_);
    self->leftovers_->endRun();
    // Answers already on their way (the `shutdown` request's own) are written before the exit.
    if (self->admin_) self->admin_->drain(2.0);
    ::unlink(self->paths_.pidFile().c_str());
    if (self->lock_) self->lock_->release();
    exitAfterLog(0);
}

asio::awaitable<AdminResponse> Daemon::handle(AdminRequest request) {
    if (!host_ || stopping_) co_return AdminResponse::failure("后台正在退出");
    auto keepAlive = shared_from_this();
    using Kind = AdminRequest::Kind;
    // What may start a child waits for the run's record.
    if (request.kind != Kind::status && request.kind != Kind::settings && request.kind != Kind::shutdown) {
        co_await recorded_.wait();
        if (stopping_) co_return AdminResponse::failure("后台正在退出");
    }
    AgentHost& host = *host_;
    AgentSettings& settings = *assembly_->settings;
    const StatusReply reply{{host.lifecycle(), host.relayLink(), host.phones(), host.status()}, settings, environment_};
    switch (request.kind) {
    case Kind::status: co_return co_await DaemonRequests::status(host.lifecycle(), host.status(), host.phones(), reply);
    case Kind::pair:
        co_return co_await DaemonRequests::pair(host.pairing(), host.phones(), host.relayLink(), host.lifecycle(), reply);
    case Kind::phones: co_return co_await DaemonRequests::phones(host.phones(), reply);
    case Kind::removePhone: co_return co_await DaemonRequests::removePhone(request.id, host.phones(), host.relayLink(), reply);
    case Kind::unpair: co_return DaemonRequests::unpair(host.pairing(), host.relayLink(), reply);
    case Kind::setConnector:
        co_return co_await DaemonRequests::setConnector(request.connector, request.enabled, host.connectorControl(),
                                                        host.status(), reply);
    case Kind::shutdown: co_return shutdownAfterAnswer();
    case Kind::settings: co_return DaemonRequests::settings(reply, assembly_->home);
    case Kind::updateSettings:
        co_return co_await DaemonRequests::updateSettings(request.update, host.connectorControl(), host.lifecycle(),
                                                          host.status(), settings, assembly_->home, reply);
    case Kind::phoneTasks: co_return co_await DaemonRequests::phoneTasks(host.lifecycle(), host.status(), reply);
    case Kind::resumeCommand:
        co_return co_await DaemonRequests::resumeCommand(request.taskId, host.lifecycle(), host.status(),
                                                         assembly_->blockingPool.get());
    case Kind::redetectAgents:
        co_return co_await DaemonRequests::redetectAgents(host.lifecycle(), host.connectorControl(), reply);
    case Kind::setRelay:
        co_return co_await DaemonRequests::setRelay(request.url, request.unpair, host.pairing(), host.relayLink(),
                                                    host.lifecycle(), reply);
    case Kind::endTerminals: co_return co_await DaemonRequests::endTerminals(host.status(), reply);
    }
    co_return AdminResponse::failure("后台正在退出");
}

AdminResponse Daemon::shutdownAfterAnswer() {
    std::weak_ptr<Daemon> weak = weak_from_this();
    // After this answer is written: the shutdown closes only the listening socket.
    main_->post([weak] {
        if (auto self = weak.lock()) self->shutdown("收到命令行的停止请求");
    });
    return AdminResponse::success();
}

}  // namespace wendro
