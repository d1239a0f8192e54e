#include "WendroHostKit/Daemon/Daemon.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/AgentSettings.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/MainContext.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"
#include "WendroConnectorKit/Platform/LogLineQueue.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/ResidentPages.hpp"
#include "WendroHostKit/Admin/AdminSocket.hpp"
#include "WendroHostKit/Daemon/DaemonAssembly.hpp"
#include "WendroHostKit/Daemon/DaemonLeftovers.hpp"
#include "WendroHostKit/Daemon/DaemonLog.hpp"
#include "WendroHostKit/Daemon/InstanceLock.hpp"
#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"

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

// Made outside the coroutine that awaits it (GCC 12 and capturing lambdas in co_await).
std::function<std::optional<DesktopResumeCommand>()> resumeLookup(TaskRecord task) {
    return [task = std::move(task)] { return desktopResumeCommand(task); };
}

bool isBusy(const TaskRecord& task) { return isActive(task.status); }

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

    // The other two folders of the host: one of another user is refused outright; one that cannot
    // be made is reported by whoever writes into it.
    for (const auto& folder : {paths_.runtimeDirectory, paths_.dataDirectory}) {
        try {
            HostPaths::ensureDirectory(folder);
        } catch (const std::system_error& error) {
            if (error.code() != std::errc::operation_not_permitted) continue;
            log().error(logPublic(error.what()));
            exitAfterLog(1);
        }
    }
    // What another user left while these folders stood open (a replay floor far ahead, a run record
    // that names processes to end, a link to write through) is gone before anything reads them.
    for (const auto& folder : {paths_.dataDirectory, paths_.runtimeDirectory})
        for (const auto& foreign : HostPaths::clearForeignEntries(folder)) {
            const std::string why = foreign.owner ? "它属于另一个用户（uid " + std::to_string(*foreign.owner) + "）"
                                                  : std::string("它是一个符号链接");
            if (foreign.removed) {
                log().warning("不读 ", logPublic(foreign.path), "：", logPublic(why), "，已删掉");
            } else if (foreign.setAside) {
                log().warning("不读 ", logPublic(foreign.path), "：", logPublic(why), "，已移到 ",
                              logPublic(*foreign.setAside));
            } else {
                log().error("不读 ", logPublic(foreign.path), "：", logPublic(why), "，但删不掉");
            }
        }
    // What the start writes to disk waits for the admin socket (see recordRun).
    leftovers_ = std::make_shared<DaemonLeftovers>(paths_.runsFile());
    leftovers_->beginRun();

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
    auto signals = std::make_shared<asio::signal_set>(main_->ioContext(), SIGTERM, SIGINT, SIGHUP);
    struct Watcher {
        static void arm(std::shared_ptr<asio::signal_set> set, std::weak_ptr<Daemon> daemon) {
            set->async_wait([set, daemon](const boost::system::error_code& ec, int number) {
                if (ec) return;
                if (auto self = daemon.lock()) self->shutdown("收到信号 " + std::to_string(number));
                arm(set, daemon);
            });
        }
    };
    Watcher::arm(signals, weak);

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

AdminResponse Daemon::okWithStatus() const {
    AdminResponse r = AdminResponse::success();
    r.status = makeStatus(*host_, *assembly_->settings, relayLocked());
    if (auto found = environment_.find("PATH"); found != environment_.end()) r.status->path = found->second;
    r.status->relayOverride = relayOverride(environment_);
    return r;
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
    switch (request.kind) {
    case Kind::status: co_return co_await status();
    case Kind::pair: co_return co_await pair();
    case Kind::phones: co_return co_await phones();
    case Kind::removePhone: co_return co_await removePhone(request.id);
    case Kind::unpair: co_return unpair();
    case Kind::setConnector: co_return co_await setConnector(request.connector, request.enabled);
    case Kind::shutdown: co_return shutdownAfterAnswer();
    case Kind::settings: co_return settings();
    case Kind::updateSettings: co_return co_await updateSettings(request.update);
    case Kind::phoneTasks: co_return co_await phoneTasks();
    case Kind::resumeCommand: co_return co_await resumeCommand(request.taskId);
    case Kind::redetectAgents: co_return co_await redetectAgents();
    case Kind::setRelay: co_return co_await setRelay(request.url, request.unpair);
    case Kind::endTerminals: co_return co_await endTerminals();
    }
    co_return AdminResponse::failure("后台正在退出");
}

asio::awaitable<AdminResponse> Daemon::status() {
    AgentHost& host = *host_;
    // The relay's wait counts from the request's start, so the answer comes within its own limit.
    const auto began = std::chrono::steady_clock::now();
    if (host.lifecycle().isReady()) co_await host.status().refresh();
    const auto left = HostPhones::staleDevicesWait - (std::chrono::steady_clock::now() - began);
    const bool phonesAnswered = co_await host.phones().refreshStaleDevices(std::max(left, Clock::Duration::zero()));
    host.status().refreshTerminalCount();
    AdminResponse r = okWithStatus();
    if (!phonesAnswered) r.status->phonesLate = true;
    co_return r;
}

asio::awaitable<AdminResponse> Daemon::phones() {
    AgentHost& host = *host_;
    // A list the relay could not give is no empty list.
    if (auto error = co_await host.phones().refreshDevices())
        co_return AdminResponse::failure("没能从 Relay 取到手机列表：" + *error);
    AdminResponse r = okWithStatus();
    std::vector<PhoneInfo> phones;
    for (const auto& phone : host.phones().pairedPhones())
        phones.push_back(PhoneInfo{.id = phone.client.id,
                                   .name = phone.client.name,
                                   .addedAt = phone.client.addedAt,
                                   .lastSeenAt = phone.lastSeenAt(),
                                   .watches = static_cast<std::int64_t>(phone.watches().size())});
    r.phones = std::move(phones);
    co_return r;
}

asio::awaitable<AdminResponse> Daemon::removePhone(std::string id) {
    AgentHost& host = *host_;
    // Only a phone of the group can be removed: an id from nowhere is no success. The list is
    // the relay's of this moment, or the last one seen when the relay cannot give it.
    if (host.relayLink().credentials()) {
        const auto listError = co_await host.phones().refreshDevices();
        const auto& listed = host.phones().pairedClients();
        if (std::none_of(listed.begin(), listed.end(), [&](const PairedClient& c) { return c.id == id; })) {
            if (listError) co_return AdminResponse::failure("没能从 Relay 取到手机列表：" + *listError);
            co_return AdminResponse::failure("没有这台手机：" + id + "（id 见 wendro phones）");
        }
    }
    auto error = co_await host.phones().removeClient(id);
    if (!error) co_return okWithStatus();
    const auto& clients = host.phones().pairedClients();
    if (clients.size() <= 1 && !clients.empty() && clients.front().id == id) *error += "要解散整个配对组，运行 wendro unpair";
    co_return AdminResponse::failure(*error);
}

AdminResponse Daemon::unpair() {
    AgentHost& host = *host_;
    if (!host.relayLink().isPaired()) return AdminResponse::failure("这台电脑还没有配对");
    if (auto error = host.pairing().unpair()) return AdminResponse::failure(*error);
    return okWithStatus();
}

AdminResponse Daemon::shutdownAfterAnswer() {
    std::weak_ptr<Daemon> weak = weak_from_this();
    // After this answer is written: the shutdown closes only the listening socket.
    main_->post([weak] {
        if (auto self = weak.lock()) self->shutdown("收到 wendro down");
    });
    return AdminResponse::success();
}

AdminResponse Daemon::settings() const {
    AdminResponse r = okWithStatus();
    r.settings = makeSettings(*assembly_->settings, assembly_->home);
    return r;
}

asio::awaitable<AdminResponse> Daemon::updateSettings(SettingsUpdate update) {
    if (auto error = applySettingsUpdate(update, *host_, *assembly_->settings)) co_return AdminResponse::failure(*error);
    co_await host_->status().refresh();
    co_return settings();
}

asio::awaitable<AdminResponse> Daemon::phoneTasks() {
    AgentHost& host = *host_;
    if (host.lifecycle().isReady()) co_await host.status().refresh();
    auto [list, counts] = makePhoneTasks(host.status().connectors().phoneTasks());
    AdminResponse r = okWithStatus();
    r.phoneTasks = std::move(list);
    r.phoneTaskCounts = std::move(counts);
    co_return r;
}

asio::awaitable<AdminResponse> Daemon::resumeCommand(std::string taskId) {
    AgentHost& host = *host_;
    // The host's list follows the store only on a refresh: a task the phone just started may not be in it yet.
    if (host.lifecycle().isReady()) co_await host.status().refresh();
    const auto& tasks = host.status().connectors().phoneTasks();
    auto task = std::find_if(tasks.begin(), tasks.end(), [&](const TaskRecord& t) { return t.id == taskId; });
    if (task == tasks.end()) co_return AdminResponse::failure("这条会话已经不在了");
    if (const BuiltInAgent* agent = builtInAgent(connectorKind(task->source)); !agent || !agent->resumesAtComputer)
        co_return AdminResponse::failure("这个 Agent 没有在命令行里接着聊的方式");
    if (isBusy(*task)) co_return AdminResponse::failure("这一轮还没结束，等它停下再在电脑上继续");
    auto job = resumeLookup(*task);
    auto command = co_await runBlocking(assembly_->blockingPool.get(), std::move(job));
    if (!command) co_return AdminResponse::failure("没找到这个 Agent 的命令行工具或会话记录。");
    AdminResponse r = AdminResponse::success();
    r.resume = ResumeInfo{command->executable, command->arguments, command->workingDirectory, command->pathDirectories};
    co_return r;
}

asio::awaitable<AdminResponse> Daemon::redetectAgents() {
    if (!host_->lifecycle().isReady()) co_return AdminResponse::failure("后台还在启动，稍后再试");
    co_await host_->connectorControl().redetectAgents();
    co_return okWithStatus();
}

asio::awaitable<AdminResponse> Daemon::endTerminals() {
    const auto open = host_->status().terminalSessionCount();
    co_await host_->status().endAllTerminals();
    // Said only when there was one to end.
    if (open > 0) log().notice("电脑上结束了手机开的全部终端");
    co_return okWithStatus();
}

asio::awaitable<AdminResponse> Daemon::pair() {
    AgentHost& host = *host_;
    auto reusable = [&host] {
        const auto& offer = host.pairing().offer();
        if (!offer || offer->kind != PairingOffer::Kind::newPair || host.relayLink().hasBeenClaimed()) return false;
        const auto expiry = parseInternetDateTime(offer->expiresAt);
        return expiry && std::chrono::system_clock::now() < *expiry;
    };
    if (!reusable()) co_await host.pairing().beginPairing();
    // The phones counted now are those a joining phone is told apart from.
    co_await host.phones().refreshStaleDevices();
    const auto& offer = host.pairing().offer();
    if (!offer) co_return AdminResponse::failure(host.lifecycle().lastError().value_or("没能生成配对码"));
    AdminResponse r = okWithStatus();
    r.pairing = PairingInfo{offer->kind == PairingOffer::Kind::newPair ? "newPair" : "joinExisting", offer->code,
                            offer->expiresAt, host.pairing().pairingLink(*offer)};
    co_return r;
}

asio::awaitable<AdminResponse> Daemon::setConnector(const std::string& kind, bool enabled) {
    AgentHost& host = *host_;
    if (kind.starts_with("acp:")) {
        std::string id = kind.substr(4);
        auto known = [&host, &id] {
            for (const auto& info : host.status().connectors().connectorInfos())
                if (info.kind == ConnectorKind::acp && info.connectorId == id) return true;
            return false;
        };
        if (!known()) co_return AdminResponse::failure("没有这个 ACP agent：" + id);
        if (auto error = co_await host.connectorControl().setAcpAgentEnabled(id, enabled))
            co_return AdminResponse::failure(*error);
        for (int round = 0; round < 25; ++round) {
            co_await host.status().refresh();
            for (const auto& info : host.status().connectors().connectorInfos())
                if (info.kind == ConnectorKind::acp && info.connectorId == id && info.enabled == enabled)
                    co_return okWithStatus();
            co_await pause(std::chrono::milliseconds(200));
        }
        co_return okWithStatus();
    }
    auto parsed = fromRawValue<ConnectorKind>(kind);
    if (!parsed || *parsed == ConnectorKind::acp) {
        std::string choices;
        for (auto each : allCases<ConnectorKind>()) {
            if (each == ConnectorKind::acp) continue;
            if (!choices.empty()) choices += "、";
            choices += rawValue(each);
        }
        co_return AdminResponse::failure("没有这个 agent：" + kind + "（可选：" + choices + "，ACP agent 写 acp:<id>）");
    }
    if (auto error = co_await host.connectorControl().setConnectorEnabled(*parsed, enabled))
        co_return AdminResponse::failure(*error);
    co_await host.status().refresh();
    co_return okWithStatus();
}

asio::awaitable<AdminResponse> Daemon::setRelay(const std::string& url, bool unpair) {
    AgentHost& host = *host_;
    if (!host.lifecycle().isReady()) co_return AdminResponse::failure("后台还在启动，稍后再试");
    if (relayLocked()) co_return AdminResponse::failure("Relay 地址由环境变量 WENDRO_RELAY_URL 指定，先去掉它");
    if (auto refused = RelayEnvironment::refusal(url)) co_return AdminResponse::failure(std::string(*refused));
    URL target = RelayEnvironment::parseRelayURL(url)->baseURL();
    if (const auto& credentials = host.relayLink().credentials()) {
        if (sameRelay(credentials->relayURL, target)) target = credentials->relayURL;
        else if (!unpair) co_return AdminResponse::failure("已配对：切换 Relay 会解散当前配对，加 --unpair 确认");
    }
    if (auto error = host.pairing().setRelay(target)) co_return AdminResponse::failure(*error);
    log().notice("Relay 换成 ", logPublic(target.host && !target.host->empty() ? *target.host : target.text));
    co_return okWithStatus();
}

}  // namespace wendro
