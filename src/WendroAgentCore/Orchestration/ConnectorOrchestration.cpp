#include "WendroAgentCore/Orchestration/ConnectorOrchestration.hpp"

#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"
#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Orchestration/CodexAppServerSlot.hpp"
#include "WendroAgentCore/Orchestration/CodexBridgeProbe.hpp"
#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

constexpr TaskSource sessionSources[] = {TaskSource::pi, TaskSource::hermes};

asio::awaitable<void> registerConnector(std::shared_ptr<CommandDispatcher> dispatcher,
                                        std::shared_ptr<TaskConnector> connector) {
    if (connector) co_await dispatcher->registerConnector(std::move(connector));
}

asio::awaitable<void> registerTwo(std::shared_ptr<CommandDispatcher> dispatcher, std::shared_ptr<TaskConnector> first,
                                  std::shared_ptr<TaskConnector> second) {
    co_await registerConnector(dispatcher, std::move(first));
    co_await registerConnector(dispatcher, std::move(second));
}

asio::awaitable<void> registerHub(std::shared_ptr<CommandDispatcher> dispatcher, std::shared_ptr<AcpHubConnection> hub) {
    co_await registerConnector(dispatcher, hub->taskConnector());
    if (auto reader = hub->reader()) co_await dispatcher->registerReader(std::move(reader));
}

asio::awaitable<void> setHubActive(std::shared_ptr<AcpHubConnection> hub, bool active) { co_await hub->setActive(active); }

asio::awaitable<void> stopEmbeddedAcp(std::shared_ptr<DshConnection> dsh) { co_await dsh->stopEmbeddedAcp(); }

asio::awaitable<void> refreshHost(std::weak_ptr<AgentHost> weak) {
    if (auto host = weak.lock()) co_await host->refresh();
}

asio::awaitable<void> codexHistoryReported(std::weak_ptr<AgentHost> weak, SessionObserver::Status status) {
    auto host = weak.lock();
    if (!host) co_return;
    host->codexHistoryReported(std::move(status.text), status.pendingCount);
    co_await host->refresh();
}

asio::awaitable<void> refreshAndPublish(std::weak_ptr<AgentHost> weak, std::shared_ptr<TaskStore> store) {
    auto host = weak.lock();
    if (!host) co_return;
    co_await host->refresh();
    store->publishSnapshot();
}

asio::awaitable<void> reportHealthOf(std::shared_ptr<GatewayConnection> openClaw, std::shared_ptr<DshConnection> dsh) {
    if (openClaw) co_await openClaw->reportHealth();
    if (dsh) co_await dsh->reportHealth();
}

asio::awaitable<void> pause(Clock& clock, std::chrono::milliseconds duration) {
    try {
        co_await clock.sleepFor(duration);
    } catch (const std::exception&) {
        // A pause cut short by cancellation ends normally.
    }
}

asio::awaitable<void> publishCodexStatus(std::weak_ptr<ConnectorOrchestration> weak, std::uint64_t generation,
                                         CodexConnectorStatus status);

}  // namespace

bool ConnectorSlots::has(ConnectorKind kind) const {
    switch (kind) {
        case ConnectorKind::codex: return codex && codex->make;
        case ConnectorKind::claude: return claude && claude->make;
        case ConnectorKind::hermes: return hermes && hermes->make;
        case ConnectorKind::pi: return pi && pi->make;
        case ConnectorKind::openclaw: return openclaw && openclaw->make;
        case ConnectorKind::acp: return acp && acp->make;
        case ConnectorKind::dsh: return dsh && dsh->make;
    }
    return false;
}

std::shared_ptr<ConnectorOrchestration> ConnectorOrchestration::make(HostParts parts, ConnectorSlots slots) {
    if (!parts.store || !parts.registry || !parts.dispatcher || !parts.taskContexts || !parts.blockingPool ||
        !parts.toolsConfiguration || !parts.codexHome || !parts.settings || !parts.clock || !parts.urlSession)
        throw std::invalid_argument("the orchestration needs every part of the host");
    std::shared_ptr<ConnectorOrchestration> orchestration(new ConnectorOrchestration(std::move(parts), std::move(slots)));
    return orchestration;
}

ConnectorOrchestration::ConnectorOrchestration(HostParts parts, ConnectorSlots slots)
    : parts_(std::move(parts)), slots_(std::move(slots)) {}

void ConnectorOrchestration::attach(const std::shared_ptr<AgentHost>& host) {
    host_ = host;
    std::weak_ptr<AgentHost> weakHost = host;
    PermissionInspection::HostView view{
        .shuttingDown = [weakHost] {
            auto h = weakHost.lock();
            return !h || h->isShuttingDown();
        },
        .credentials = [weakHost]() -> std::optional<RelayCredentials> {
            auto h = weakHost.lock();
            return h ? h->credentials() : std::nullopt;
        }};
    PermissionInspection::Upload upload = slots_.permissionScreenshotUpload;
    if (!upload) upload = &AgentHost::uploadPermissionScreenshot;
    permissions_ = PermissionInspection::make(*parts_.clock, slots_.systemPermissionCapture, std::move(upload),
                                              std::move(view));
    if (auto transport = parts_.previewTunnelTransport ? parts_.previewTunnelTransport() : nullptr) {
        PreviewManager::Options previews;
        previews.api = std::make_shared<RelayPreviewAPI>(*parts_.urlSession, std::chrono::seconds(15));
        previews.credentials = host->credentialsProvider();
        previews.transport = std::move(transport);
        previews.devServers = std::make_shared<DevServerLauncher>(parts_.executor, *parts_.clock);
        previews.clock = parts_.clock;
        previews.maxActive = 5;
        previews.tunnelConfiguration = {30, 1, 60};
        previews.connectWaitTimeout = 5;
        std::weak_ptr<ConnectorOrchestration> weakSelf = weak_from_this();
        previews.onEnded = [weakSelf, executor = parts_.executor](const std::string& taskId, const std::string& previewId,
                                                                  const PreviewOrigin& origin) {
            spawnTask(executor, "orchestration.previewEnded", previewEnded(weakSelf, taskId, previewId, origin));
        };
        previews_ = PreviewManager::make(parts_.executor, std::move(previews));
    }
    if (!workspace_ && (parts_.terminalFactory || previews_)) {
        // The host's terminal count follows the registry's.
        auto told = [weakHost, executor = parts_.executor](std::size_t) {
            asio::post(executor, [weakHost] {
                if (auto h = weakHost.lock()) h->refreshTerminalCount();
            });
        };
        workspace_ = WorkspaceService::make(parts_.executor,
                                            WorkspaceService::Options{.previews = previews_,
                                                                      .terminalFactory = parts_.terminalFactory,
                                                                      .home = parts_.files.home.string(),
                                                                      .clock = parts_.clock,
                                                                      .terminalCountChanged = std::move(told),
                                                                      .replayFloorFile = parts_.files.workspaceReplayFloor,
                                                                      .uploadJournal = parts_.files.workspaceUploads});
    }
    // The connectors that the host keeps from construction on.
    if (slots_.has(ConnectorKind::openclaw) && !openClaw_)
        openClaw_ = slots_.openclaw->make(parts_, healthCallback(ConnectorKind::openclaw));
    if (slots_.has(ConnectorKind::dsh) && !dsh_ && parts_.files.dshHome)
        dsh_ = slots_.dsh->make(parts_, healthCallback(ConnectorKind::dsh));
}

bool ConnectorOrchestration::shuttingDown() const {
    auto h = host();
    return !h || h->isShuttingDown();
}

bool ConnectorOrchestration::isActive() const {
    auto h = host();
    if (!h || h->isShuttingDown() || !h->isPaired()) return false;
    return h->connectionState().value != RelayConnectionState::Case::replaced;
}

bool ConnectorOrchestration::isConnectorEnabled(ConnectorKind kind) const {
    return isActive() && parts_.registry->isEnabled(kind);
}

ConnectorHealthCallback ConnectorOrchestration::healthCallback(ConnectorKind kind) const {
    auto h = host();
    if (!h) return [](ConnectorInfo::Status, std::optional<std::string>) -> asio::awaitable<void> { co_return; };
    return h->healthCallback(kind);
}

// ---------------------------------------------------------------------------------------------
// Start-up before the credentials

asio::awaitable<void> ConnectorOrchestration::startServices() {
    if (servicesStarted_ || shuttingDown()) co_return;
    servicesStarted_ = true;
    // The phone's remote control reaches the workspace only where its preview can be shared.
    if (workspace_ && previews_) co_await parts_.dispatcher->setRemoteControl(workspace_);
    // Presence probes may run programs and walk folders: never on the main context.
    co_await refreshProbes();
    if (shuttingDown()) co_return;
    if (!readersRegistered_) {
        readersRegistered_ = true;
        for (const auto& makeReader : slots_.readers)
            if (auto reader = makeReader(parts_)) co_await parts_.dispatcher->registerReader(std::move(reader));
    }
    if (shuttingDown()) co_return;
    startToolServer();
    startSharingTask();
    startInboxCleanup();
    startPresenceChecks();
    startCodexObserver();
    reconcileSessionObservers();
    startAcp();
}

void ConnectorOrchestration::startInboxCleanup() {
    if (!parts_.inbox) return;
    inboxCleanupTask_.cancel();
    inboxCleanupTask_ = spawnTask(parts_.executor, "orchestration.inboxCleanup",
                                  inboxCleanupLoop(parts_.inbox, parts_.blockingPool, parts_.clock));
}

// The first clean-up runs at once, then one a day; the file work runs on the pool.
asio::awaitable<void> ConnectorOrchestration::inboxCleanupLoop(std::shared_ptr<AttachmentInbox> inbox,
                                                               std::shared_ptr<BlockingPool> pool, Clock* clock) {
    for (;;) {
        auto job = [inbox] { inbox->cleanUp(); };
        co_await pool->run(std::move(job));
        co_await clock->sleepFor(inboxCleanupInterval);
    }
}

void ConnectorOrchestration::startPresenceChecks() {
    presenceTask_.cancel();
    presenceTask_ = spawnTask(parts_.executor, "orchestration.presence", presenceLoop(weak_from_this(), parts_.clock));
}

// Agents come and go with their programs (an npm install, an rm) while the daemon runs: the
// presence probes run again on the pool, and a different answer rescans the connectors (the
// probes' word replaces the rows' health, which the connectors that report it send again).
asio::awaitable<void> ConnectorOrchestration::presenceLoop(std::weak_ptr<ConnectorOrchestration> weak, Clock* clock) {
    std::optional<std::vector<ConnectorProbe>> last;
    for (;;) {
        auto self = weak.lock();
        if (!self || self->shuttingDown() || !self->slots_.presence) co_return;
        auto probes = self->slots_.presence;
        auto answer = co_await runBlocking(self->parts_.blockingPool.get(), std::move(probes));
        if (self->shuttingDown()) co_return;
        if (self->acpHub_ && last) self->acpHub_->recheckPrograms();
        const bool changed = last && *last != answer;
        last = std::move(answer);
        if (changed) {
            co_await self->refreshProbes();
            if (self->shuttingDown()) co_return;
            self->reconcileConnectors();
            self->recheckAgentConnectors();
            co_await refreshAndPublish(self->host_, self->parts_.store);
        }
        self.reset();
        co_await clock->sleepFor(presenceInterval);
    }
}

void ConnectorOrchestration::startCodexObserver() {
    if (codexObserver_ || shuttingDown() || !slots_.codex || !slots_.codex->history) return;
    auto provider = slots_.codex->history(parts_);
    if (!provider) return;
    std::weak_ptr<AgentHost> weakHost = host_;
    auto executor = parts_.executor;
    auto status = [weakHost, executor](const SessionObserver::Status& reported) {
        spawnTask(executor, "orchestration.codexObserverStatus", codexHistoryReported(weakHost, reported));
    };
    // The setting is read at every pause, so a change applies from the next poll on.
    auto interval = [settings = parts_.settings]() -> asio::awaitable<double> {
        co_return settings ? settings->pollIntervalSeconds() : SessionObserver::defaultInterval;
    };
    codexObserver_ = SessionObserver::makeCodex(parts_.store, std::move(provider), std::move(interval), std::move(status),
                                                *parts_.blockingPool, *parts_.clock);
    codexObserver_->start();
}

asio::awaitable<void> ConnectorOrchestration::refreshProbes() {
    auto registry = parts_.registry;
    auto job = [registry] { registry->refreshProbes(); };
    co_await parts_.blockingPool->run(std::move(job));
    co_await asio::post(parts_.executor, asio::use_awaitable);
}

void ConnectorOrchestration::startToolServer() {
    if (toolServer_ || shuttingDown() || !slots_.toolAPI) return;
    LocalHookServer::Settings settings;
    settings.supportDirectory = parts_.files.dataFolder;
    settings.maxBodyBytes = 65'536;
    if (slots_.toolAPIErrors) settings.errorResponder = slots_.toolAPIErrors;
    std::weak_ptr<ConnectorOrchestration> weak = weak_from_this();
    ToolAPIHost toolHost;
    toolHost.previews = [weak] { return previewSharingNow(weak); };
    toolHost.previewShared = [weak, executor = parts_.executor](PreviewShareEvent event) {
        spawnTask(executor, "orchestration.previewShared", previewShared(weak, std::move(event)));
    };
    toolServer_ = LocalHookServer::create(parts_.executor, std::move(settings), slots_.toolAPI(parts_, std::move(toolHost)));
    spawnTask(parts_.executor, "orchestration.toolServer", runToolServer(weak_from_this(), toolServer_));
}

asio::awaitable<void> ConnectorOrchestration::runToolServer(std::weak_ptr<ConnectorOrchestration> weak,
                                                           std::shared_ptr<LocalHookServer> server) {
    auto self = weak.lock();
    if (!self || self->shuttingDown()) co_return;
    std::uint16_t port = 0;
    try {
        port = server->start();
    } catch (const std::exception& error) {
        log().error("本机工具服务器起不来：", logPublic(std::string(error.what())));
        co_return;
    }
    const std::string cli = self->parts_.toolsCLIPath.value_or("");
    self->parts_.toolsConfiguration->set(AgentToolsConfiguration{cli, "http://127.0.0.1:" + std::to_string(port)});
    log().info("本机工具服务器已监听 127.0.0.1:", logPublic(static_cast<int>(port)));
    if (cli.empty()) log().info("app 里没有嵌入 wendro CLI，手机任务不会注入 agent 工具");
}

void ConnectorOrchestration::startSharingTask() {
    sharingTask_.cancel();
    std::weak_ptr<ConnectorOrchestration> weak = weak_from_this();
    parts_.store->setOnArtifactRecorded([weak] {
        if (auto self = weak.lock()) self->sharingWork_->send(true);
    });
    sharingTask_ = spawnTask(parts_.executor, "orchestration.sharing", sharingLoop(weak_from_this(), parts_.clock));
}

// With nothing to refresh the loop rests until an artifact is recorded, then refreshes when the
// 15 s pause since its last refresh is over, and every 15 s while there is work.
asio::awaitable<void> ConnectorOrchestration::sharingLoop(std::weak_ptr<ConnectorOrchestration> weak, Clock* clock) {
    for (;;) {
        bool rest = false;
        if (auto self = weak.lock()) {
            // What was signalled before this refresh is answered by it.
            self->sharingWork_ = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
            co_await self->refreshSharing();
            rest = !self->sharingHasWork();
        }
        const Clock::SteadyTime next = clock->steadyNow() + sharingInterval;
        if (rest) co_await waitForSharingWork(weak);
        co_await clock->sleepUntil(next);
    }
}

// The wait holds neither the orchestration nor its channel: when they go, the channel closes
// and the wait ends.
asio::awaitable<void> ConnectorOrchestration::waitForSharingWork(std::weak_ptr<ConnectorOrchestration> weak) {
    std::optional<asio::awaitable<std::optional<bool>>> receiving;
    if (auto self = weak.lock()) receiving.emplace(self->sharingWork_->receive());
    if (receiving) (void)co_await std::move(*receiving);
}

bool ConnectorOrchestration::sharingHasWork() const {
    const bool bridges = slots_.codex && slots_.codex->desktopBridges && slots_.has(ConnectorKind::codex);
    return bridges || codexBridgeDescriptor_ || codexBridgeAwaitingDesktop_ || codexFailedBridgeDescriptor_ ||
           parts_.store->holdsArtifacts();
}

asio::awaitable<void> ConnectorOrchestration::refreshSharing() {
    if (shuttingDown()) co_return;
    co_await checkCodexBridge();
    if (shuttingDown()) co_return;
    (void)parts_.store->expireArtifacts();
}

void ConnectorOrchestration::startAcp() {
    if (acpHub_ || shuttingDown() || !slots_.has(ConnectorKind::acp) || !parts_.files.acpManifestDirectory) return;
    std::weak_ptr<AgentHost> weakHost = host_;
    acpHub_ = slots_.acp->make(parts_, [weakHost] { return refreshHost(weakHost); });
    if (!acpHub_) return;
    acpHub_->start();
    reconcileSessionConnectors();
}

// ---------------------------------------------------------------------------------------------
// Reconciliation

void ConnectorOrchestration::reconcileConnectors() {
    if (isConnectorEnabled(ConnectorKind::codex)) {
        if (!codexBridgeLaunching_) {
            if (codexBridgeAwaitingDesktop_) startCodexConnector(std::nullopt);
            else startCodexConnector(liveBridgeDescriptor());
        }
    } else {
        stopCodexConnector();
    }
    if (isConnectorEnabled(ConnectorKind::claude)) startClaudeConnector();
    else stopClaudeConnector();
    reconcileSessionObservers();
    reconcileSessionConnectors();
}

void ConnectorOrchestration::reconcileSessionObservers() {
    for (TaskSource source : sessionSources) {
        auto kind = fromRawValue<ConnectorKind>(rawValue(source));
        if (!kind) continue;
        const bool run = !shuttingDown() && parts_.registry->isEnabled(*kind) && parts_.registry->isAvailable(*kind);
        Transition previous = sessionObserverTransitions_[source];
        auto existing = sessionObservers_.find(source);
        if (run) {
            std::shared_ptr<SessionObserver> observer =
                existing != sessionObservers_.end() ? existing->second : makeSessionObserver(source);
            if (!observer) continue;
            sessionObservers_[source] = observer;
            // Asked again while it runs: nothing to change.
            if (sessionObserverWanted_[source] && previous) continue;
            sessionObserverWanted_[source] = true;
            sessionObserverTransitions_[source] =
                Transition::spawn(parts_.executor, "orchestration.observerStart", runObserverChange(previous, observer, true));
        } else if (existing != sessionObservers_.end() && existing->second) {
            if (!sessionObserverWanted_[source]) continue;
            sessionObserverWanted_[source] = false;
            sessionObserverTransitions_[source] = Transition::spawn(
                parts_.executor, "orchestration.observerStop", runObserverChange(previous, existing->second, false));
        }
    }
    reconcileDshConnector();
}

asio::awaitable<void> ConnectorOrchestration::runObserverChange(Transition previous,
                                                               std::shared_ptr<SessionObserver> observer, bool start) {
    co_await previous.wait();
    if (start) observer->start();
    else observer->stop();
}

std::shared_ptr<SessionObserver> ConnectorOrchestration::makeSessionObserver(TaskSource source) {
    const std::optional<RunSlot>& slot = source == TaskSource::pi ? slots_.pi : slots_.hermes;
    if (!slot || !slot->sessions) return nullptr;
    auto provider = slot->sessions(parts_);
    if (!provider) return nullptr;
    std::weak_ptr<AgentHost> weakHost = host_;
    auto executor = parts_.executor;
    auto status = [weakHost, executor](const std::string&) {
        spawnTask(executor, "orchestration.observerStatus", refreshHost(weakHost));
    };
    auto interval = []() -> asio::awaitable<double> { co_return sessionPollSeconds; };
    return SessionObserver::make(source, parts_.store, std::move(provider), std::move(interval), std::move(status),
                                 *parts_.blockingPool, *parts_.clock);
}

asio::awaitable<void> ConnectorOrchestration::refreshObserverOf(std::weak_ptr<ConnectorOrchestration> weak,
                                                               TaskSource source) {
    auto self = weak.lock();
    if (!self) co_return;
    auto found = self->sessionObservers_.find(source);
    if (found == self->sessionObservers_.end() || !found->second) co_return;
    auto observer = found->second;
    co_await observer->refresh();
}

void ConnectorOrchestration::reconcileSessionConnectors() {
    const bool active = isActive();
    if (active && !sessionConnectorsRegistered_) {
        sessionConnectorsRegistered_ = true;
        std::weak_ptr<ConnectorOrchestration> weak = weak_from_this();
        auto refresher = [weak](TaskSource source) -> std::function<asio::awaitable<void>()> {
            return [weak, source] { return refreshObserverOf(weak, source); };
        };
        if (!pi_ && slots_.has(ConnectorKind::pi)) pi_ = slots_.pi->make(parts_, refresher(TaskSource::pi));
        if (!hermes_ && slots_.has(ConnectorKind::hermes))
            hermes_ = slots_.hermes->make(parts_, refresher(TaskSource::hermes));
        spawnTask(parts_.executor, "orchestration.registerSessions",
                  registerTwo(parts_.dispatcher, pi_ ? pi_->taskConnector() : nullptr,
                              hermes_ ? hermes_->taskConnector() : nullptr));
    }
    if (!(active && parts_.registry->isEnabled(ConnectorKind::pi)))
        sessionStopTasks_[TaskSource::pi] =
            Transition::spawn(parts_.executor, "orchestration.piStop", runEndRuns(pi_));
    if (!(active && parts_.registry->isEnabled(ConnectorKind::hermes)))
        sessionStopTasks_[TaskSource::hermes] =
            Transition::spawn(parts_.executor, "orchestration.hermesStop", runEndRuns(hermes_));

    // ACP
    if (acpHub_) {
        if (active && !acpRegistered_) {
            acpRegistered_ = true;
            spawnTask(parts_.executor, "orchestration.registerAcp", registerHub(parts_.dispatcher, acpHub_));
        }
        const bool was = std::exchange(acpCommandsActive_, active);
        if (was != active && !shuttingDown())
            spawnTask(parts_.executor, "orchestration.acpActive", setHubActive(acpHub_, active));
    }

    // DeepSeek Harness registration; its running state follows reconcileDshConnector.
    if (dsh_) {
        if (active && !dshRegistered_) {
            dshRegistered_ = true;
            spawnTask(parts_.executor, "orchestration.registerDsh", registerConnector(parts_.dispatcher, dsh_->taskConnector()));
        }
        if (!active) spawnTask(parts_.executor, "orchestration.dshEmbeddedStop", stopEmbeddedAcp(dsh_));
    }

    // OpenClaw
    if (openClaw_) {
        const bool run = active && parts_.registry->isEnabled(ConnectorKind::openclaw) &&
                         parts_.registry->isAvailable(ConnectorKind::openclaw);
        Transition previous = openClawTransition_;
        if (run && !openClawRunning_) {
            openClawRunning_ = true;
            openClawTransition_ =
                Transition::spawn(parts_.executor, "orchestration.openClawStart", runOpenClawStart(self(), previous));
        } else if (!run && openClawRunning_) {
            openClawRunning_ = false;
            openClawTransition_ =
                Transition::spawn(parts_.executor, "orchestration.openClawStop", runOpenClawStop(previous, openClaw_));
        }
    }
}

asio::awaitable<void> ConnectorOrchestration::runEndRuns(std::shared_ptr<RunConnection> connector) {
    if (connector) connector->endRuns();
    co_return;
}

asio::awaitable<void> ConnectorOrchestration::runOpenClawStart(std::shared_ptr<ConnectorOrchestration> self,
                                                              Transition previous) {
    co_await previous.wait();
    co_await registerConnector(self->parts_.dispatcher, self->openClaw_->taskConnector());
    self->openClaw_->start();
}

asio::awaitable<void> ConnectorOrchestration::runOpenClawStop(Transition previous,
                                                             std::shared_ptr<GatewayConnection> connector) {
    co_await previous.wait();
    connector->stop();
}

void ConnectorOrchestration::reconcileDshConnector() {
    if (!dsh_) return;
    const bool run = !shuttingDown() && parts_.registry->isEnabled(ConnectorKind::dsh) &&
                     parts_.registry->isAvailable(ConnectorKind::dsh);
    Transition previous = dshTransition_;
    if (run && !dshRunning_) {
        dshRunning_ = true;
        dshTransition_ = Transition::spawn(parts_.executor, "orchestration.dshStart", runDshStart(previous, dsh_));
    } else if (!run && dshRunning_) {
        dshRunning_ = false;
        dshTransition_ =
            Transition::spawn(parts_.executor, "orchestration.dshStop", runDshStop(weak_from_this(), previous, dsh_));
    }
}

asio::awaitable<void> ConnectorOrchestration::runDshStart(Transition previous, std::shared_ptr<DshConnection> connector) {
    co_await previous.wait();
    connector->start();
}

asio::awaitable<void> ConnectorOrchestration::runDshStop(std::weak_ptr<ConnectorOrchestration> weak, Transition previous,
                                                        std::shared_ptr<DshConnection> connector) {
    co_await previous.wait();
    co_await connector->stop();
    auto self = weak.lock();
    if (!self) co_return;
    co_await refreshAndPublish(self->host_, self->parts_.store);
}

// ---------------------------------------------------------------------------------------------
// Codex

std::shared_ptr<CodexConnection> ConnectorOrchestration::makeCodexConnector(std::optional<CodexBridgeDescriptor> bridge) {
    if (codex_) return codex_;
    if (!slots_.has(ConnectorKind::codex)) return nullptr;
    const std::uint64_t generation = codexStatusGeneration_ + 1;
    std::weak_ptr<ConnectorOrchestration> weak = weak_from_this();
    auto executor = parts_.executor;
    CodexSlot::StatusObserver observer = [weak, executor, generation](CodexConnectorStatus status) {
        spawnTask(executor, "orchestration.codexStatus", publishCodexStatus(weak, generation, std::move(status)));
    };
    auto connector = slots_.codex->make(parts_, bridge, std::move(observer));
    if (!connector) {
        if (!codexBinaryMissing_) {
            log().error("未找到 codex 可执行文件，无法执行命令，只能只读展示");
            codexBinaryMissing_ = true;
        }
        return nullptr;
    }
    codexBinaryMissing_ = false;
    codexBridgeDescriptor_ = bridge;
    codexUsingDesktopBridge_ = bridge.has_value();
    codexStatusGeneration_ = generation;
    codex_ = std::move(connector);
    return codex_;
}

namespace {

asio::awaitable<void> publishCodexStatus(std::weak_ptr<ConnectorOrchestration> weak, std::uint64_t generation,
                                         CodexConnectorStatus status) {
    auto self = weak.lock();
    if (!self) co_return;
    self->codexStatusReported(generation, std::move(status));
}

}  // namespace

void ConnectorOrchestration::codexStatusReported(std::uint64_t generation, CodexConnectorStatus status) {
    if (generation != codexStatusGeneration_) return;
    codexServerStatus_ = std::move(status);
}

void ConnectorOrchestration::startCodexConnector(std::optional<CodexBridgeDescriptor> bridge) {
    if (codexRunning_) return;
    auto connector = makeCodexConnector(std::move(bridge));
    if (!connector) return;
    codexRunning_ = true;
    codexStartTask_ = Transition::spawn(parts_.executor, "orchestration.codexStart",
                                        runCodexStart(self(), codexStopTask_, connector, ++codexStartSerial_));
}

asio::awaitable<void> ConnectorOrchestration::runCodexStart(std::shared_ptr<ConnectorOrchestration> self,
                                                           Transition previous, std::shared_ptr<CodexConnection> connector,
                                                           std::uint64_t serial) {
    co_await previous.wait();
    if (!self->isConnectorEnabled(ConnectorKind::codex) || !self->codexRunning_) {
        // Not left marked running: the next reconciliation must be able to start it.
        if (serial == self->codexStartSerial_) self->codexRunning_ = false;
        co_return;
    }
    co_await registerConnector(self->parts_.dispatcher, connector->taskConnector());
    co_await connector->start();
}

void ConnectorOrchestration::stopCodexConnector() {
    if (!codexRunning_) return;
    codexRunning_ = false;
    codexStopTask_ = Transition::spawn(parts_.executor, "orchestration.codexStop", runCodexStop(codexStartTask_, codex_));
}

asio::awaitable<void> ConnectorOrchestration::runCodexStop(Transition previous, std::shared_ptr<CodexConnection> connector) {
    co_await previous.wait();
    if (connector) co_await connector->stop();
}

std::optional<CodexBridgeDescriptor> ConnectorOrchestration::liveBridgeDescriptor() const {
    if (!slots_.codex) return std::nullopt;
    std::optional<CodexBridgeDescriptor> descriptor;
    if (slots_.codex->bridgeDescriptor) descriptor = slots_.codex->bridgeDescriptor();
    else if (parts_.files.codexBridgeFolder) descriptor = CodexBridgeDescriptor::load(*parts_.files.codexBridgeFolder);
    // 0 and negative ids name process groups, never the bridge's process.
    if (descriptor && (descriptor->pid <= 0 || !PlatformProcess::isAlive(descriptor->pid))) return std::nullopt;
    return descriptor;
}

bool ConnectorOrchestration::codexStatusReady() const {
    return codexServerStatus_ && codexServerStatus_->phase == CodexConnectorStatus::Phase::ready;
}

asio::awaitable<void> ConnectorOrchestration::checkCodexBridge() {
    if (codexBridgeLaunching_ || !slots_.has(ConnectorKind::codex)) co_return;
    auto live = liveBridgeDescriptor();
    if (live && codexFailedBridgeDescriptor_ && *live == *codexFailedBridgeDescriptor_) {
        // A bridge that failed before is tried again only once it says it is ready.
        auto ready = slots_.codex->bridgeReady;
        const bool answer = ready ? co_await ready(*live) : co_await probeCodexBridge(*live);
        if (!answer || shuttingDown() || codexBridgeLaunching_) co_return;
        auto again = liveBridgeDescriptor();
        if (!again || *again != *live) co_return;
    }
    const bool changed = (codexBridgeAwaitingDesktop_ && live) || live != codexBridgeDescriptor_;
    if (!changed) co_return;
    if (!isConnectorEnabled(ConnectorKind::codex) && !codexUsingDesktopBridge_) co_return;
    if (!co_await prepareCodexBridgeHandoff()) co_return;
    co_await adoptCodexBridge(live.has_value(), live);
}

asio::awaitable<bool> ConnectorOrchestration::prepareCodexBridgeHandoff() {
    if (shuttingDown() || codexBridgeLaunching_) co_return false;
    codexBridgeLaunching_ = true;
    co_await codexStartTask_.wait();
    if (stoppedOrCancelled()) {
        codexBridgeLaunching_ = false;
        co_return false;
    }
    if (auto connector = codex_; connector && !co_await connector->requestDesktopHandoff()) {
        codexBridgeLaunching_ = false;
        co_return false;
    }
    co_await tearDownCodexConnector();
    codexBridgeAwaitingDesktop_ = false;
    co_return true;
}

asio::awaitable<void> ConnectorOrchestration::tearDownCodexConnector() {
    ++codexStatusGeneration_;
    co_await codexStartTask_.wait();
    co_await parts_.dispatcher->removeConnector(ConnectorKind::codex);
    if (auto connector = codex_) co_await connector->stop();
    codex_.reset();
    codexStartTask_ = Transition();
    codexRunning_ = false;
    codexServerStatus_.reset();
    codexUsingDesktopBridge_ = false;
    codexBridgeDescriptor_.reset();
}

asio::awaitable<void> ConnectorOrchestration::adoptCodexBridge(bool expected, std::optional<CodexBridgeDescriptor> tried) {
    bool failed = false;
    if (stoppedOrCancelled()) {
        codexBridgeLaunching_ = false;
        co_return;
    }
    if (expected) {
        if (!codexBridgeLaunching_ && !co_await prepareCodexBridgeHandoff()) co_return;
        int pauses = 0;
        failed = stoppedOrCancelled();
        while (!failed) {
            auto live = liveBridgeDescriptor();
            bool attempted = false;
            if (live) {
                if (codex_ && live != codexBridgeDescriptor_) {
                    if (!co_await codex_->requestDesktopHandoff()) {
                        failed = true;
                        break;
                    }
                    co_await tearDownCodexConnector();
                }
                if (stoppedOrCancelled()) {
                    failed = true;
                    break;
                }
                codexBridgeAwaitingDesktop_ = false;
                if (!isConnectorEnabled(ConnectorKind::codex)) {
                    codexBridgeLaunching_ = false;
                    co_return;
                }
                tried = live;
                startCodexConnector(live);
                co_await codexStartTask_.wait();
                if (!stoppedOrCancelled() && codexUsingDesktopBridge_ && codexStatusReady() &&
                    liveBridgeDescriptor() == codexBridgeDescriptor_) {
                    codexFailedBridgeDescriptor_.reset();
                    codexBridgeLaunching_ = false;
                    co_return;
                }
                attempted = true;
            }
            (void)attempted;
            co_await pause(*parts_.clock, bridgeAdoptionPause);
            if (++pauses >= bridgeAdoptionAttempts || stoppedOrCancelled()) {
                failed = true;
                break;
            }
        }
        // Failure exit.
        if (!(codexUsingDesktopBridge_ && codexStatusReady()) && !stoppedOrCancelled()) {
            // The bridge that was tried is remembered even when no connector was built on it,
            // so an unchanged bridge is not adopted again until it says it is ready.
            codexFailedBridgeDescriptor_ = codexBridgeDescriptor_ ? codexBridgeDescriptor_ : tried;
        }
        if (!stoppedOrCancelled() && codexBridgeDescriptor_ && codex_) {
            if (co_await codex_->requestDesktopHandoff()) co_await tearDownCodexConnector();
        }
    }
    // Fallback.
    (void)failed;
    codexBridgeLaunching_ = false;
    codexBridgeAwaitingDesktop_ = false;
    if (isConnectorEnabled(ConnectorKind::codex)) startCodexConnector(expected ? std::nullopt : liveBridgeDescriptor());
    if (expected && !shuttingDown()) codexBridgeAwaitingDesktop_ = true;
    codexBridgeLaunching_ = false;
}

// ---------------------------------------------------------------------------------------------
// Claude Code and its hook server

void ConnectorOrchestration::startClaudeConnector() {
    if (claudeRunning_ || !slots_.has(ConnectorKind::claude)) return;
    claudeRunning_ = true;
    upgradeClaudeHooks();
    if (!claude_) claude_ = slots_.claude->make(parts_);
    if (!claude_) {
        claudeRunning_ = false;
        return;
    }
    hookServer_ = makeHookServer();
    claudeStartTask_ = Transition::spawn(parts_.executor, "orchestration.claudeStart",
                                         runClaudeStart(self(), claudeStopTask_, claude_, hookServer_, ++claudeStartSerial_));
}

namespace {

asio::awaitable<LocalHookServer::Reply> routeHook(std::weak_ptr<ClaudeConnection> weak, LocalHookServer::Request request) {
    auto connector = weak.lock();
    if (!connector || request.path != "/hooks/claude") co_return LocalHookServer::Response::noContent();
    co_return co_await connector->handleHookRequest(std::move(request));
}

}  // namespace

std::shared_ptr<LocalHookServer> ConnectorOrchestration::makeHookServer() {
    LocalHookServer::Settings settings;
    settings.supportDirectory = parts_.files.dataFolder;
    settings.portFileName = LocalHookServer::defaultPortFileName;
    settings.maxBodyBytes = 1'048'576;
    settings.sharedSecret = LocalHookServer::SharedSecret::standard();
    // The hook script asks over this socket only, so an answer that can change a tool call
    // comes from this host and from nobody who took the loopback port.
    settings.unixSocketName = std::string(ClaudeHookInstaller::socketFileName);
    settings.errorResponder = [](int status, const std::string& message) {
        return LocalHookServer::Response::text(status, message);
    };
    std::weak_ptr<ClaudeConnection> weak = claude_;
    LocalHookServer::Handler handler = [weak](LocalHookServer::Request request) { return routeHook(weak, std::move(request)); };
    return LocalHookServer::create(parts_.executor, std::move(settings), std::move(handler));
}

asio::awaitable<void> ConnectorOrchestration::runClaudeStart(std::shared_ptr<ConnectorOrchestration> self,
                                                            Transition previous, std::shared_ptr<ClaudeConnection> connector,
                                                            std::shared_ptr<LocalHookServer> server, std::uint64_t serial) {
    co_await previous.wait();
    if (!self->isConnectorEnabled(ConnectorKind::claude) || !self->claudeRunning_) {
        if (serial == self->claudeStartSerial_) {
            self->claudeRunning_ = false;
            if (self->hookServer_ == server) self->hookServer_.reset();  // never started
        }
        co_return;
    }
    co_await registerConnector(self->parts_.dispatcher, connector->taskConnector());
    try {
        const auto port = server->start();
        log().info("Claude hook 服务器已监听 127.0.0.1:", logPublic(static_cast<int>(port)));
    } catch (const std::exception& error) {
        log().error("Claude hook 服务器起不来：", logPublic(std::string(error.what())));
    }
    co_await connector->sweepComputerSessions();
}

void ConnectorOrchestration::stopClaudeConnector() {
    if (!claudeRunning_) return;
    claudeRunning_ = false;
    auto server = std::exchange(hookServer_, nullptr);
    claudeStopTask_ = Transition::spawn(parts_.executor, "orchestration.claudeStop",
                                        runClaudeStop(claudeStartTask_, std::move(server), claude_));
}

asio::awaitable<void> ConnectorOrchestration::runClaudeStop(Transition previous, std::shared_ptr<LocalHookServer> server,
                                                           std::shared_ptr<ClaudeConnection> connector) {
    co_await previous.wait();
    if (server) server->stop();
    if (connector) connector->shutdown();
}

void ConnectorOrchestration::upgradeClaudeHooks() {
    if (!slots_.claude || !slots_.claude->upgradeHooks) return;
    bool changed = false;
    try {
        changed = slots_.claude->upgradeHooks(parts_);
    } catch (const std::exception& error) {
        log().error("claude hooks upgrade failed: ", logPrivate(std::string(error.what())));
        return;
    }
    if (!changed) return;
    log().info("Claude hooks 已按当前版本补齐");
    spawnTask(parts_.executor, "orchestration.hooksUpgraded", probesAfterHooksUpgrade(self()));
}

// Presence probes may run programs and walk folders: on the pool, as at start-up.
asio::awaitable<void> ConnectorOrchestration::probesAfterHooksUpgrade(std::shared_ptr<ConnectorOrchestration> self) {
    co_await self->refreshProbes();
    if (!self->shuttingDown()) self->claudeHooksDidChange();
}

void ConnectorOrchestration::claudeHooksDidChange() {
    spawnTask(parts_.executor, "orchestration.healthRecheck", reportHealthOf(openClaw_, dsh_));
    spawnTask(parts_.executor, "orchestration.hooksRefresh", refreshAndPublish(host_, parts_.store));
}

void ConnectorOrchestration::codexHomeChanged() {
    // The observer may be waiting for the old home's folder.
    if (codexObserver_) codexObserver_->storeMayHaveChanged();
    // The stop and the start are chained transitions; the kept connector launches a new process.
    if (!codexRunning_) return;
    stopCodexConnector();
    startCodexConnector(codexBridgeDescriptor_);
}

void ConnectorOrchestration::recheckAgentConnectors() {
    spawnTask(parts_.executor, "orchestration.healthRecheck", reportHealthOf(openClaw_, dsh_));
    spawnTask(parts_.executor, "orchestration.recheckRefresh", refreshHost(host_));
}

// ---------------------------------------------------------------------------------------------
// Host-side hooks without a service on this host

asio::awaitable<void> ConnectorOrchestration::updatePermissionInspector() {
    auto inspector = permissions_->renew();
    const std::uint64_t generation = permissions_->generation();
    parts_.store->setSystemPermissionInspector(inspector);
    if (permissions_->generation() == generation) co_await parts_.dispatcher->setSystemPermissionInspector(inspector);
}

bool ConnectorOrchestration::remoteControlWanted() const {
    auto h = host();
    if (!h || h->isShuttingDown() || !workspace_) return false;
    // The Linux identity says false: its hooks stay cleared.
    const auto& capabilities = parts_.host.capabilities;
    if (capabilities && capabilities->remoteControl == false) return false;
    return h->keyFingerprint().has_value();  // credentials with a 32-byte pair key
}

asio::awaitable<void> ConnectorOrchestration::updateRemoteControlHooks() {
    const std::uint64_t generation = ++remoteControlAutoStartGeneration_;
    if (remoteControlWanted()) {
        std::weak_ptr<ConnectorOrchestration> weak = weak_from_this();
        parts_.store->setOnRemoteControlNeeded([weak](const std::string& taskId) {
            if (auto self = weak.lock()) self->handleRemoteControlNeeded(taskId);
        });
        std::function<bool()> probe = slots_.secureInputWaiting;
        if (!probe) probe = [] { return false; };
        if (remoteControlAutoStartGeneration_ == generation) parts_.store->setRemoteControlProbe(std::move(probe));
    } else {
        parts_.store->setRemoteControlProbe(nullptr);
        if (remoteControlAutoStartGeneration_ == generation) parts_.store->setOnRemoteControlNeeded(nullptr);
    }
    co_return;
}

void ConnectorOrchestration::handleRemoteControlNeeded(const std::string& taskId) {
    spawnTask(parts_.executor, "orchestration.remoteControlStart", autoStartRemoteControl(weak_from_this(), taskId));
}

// Each call enables anew; the workspace's own gate serialises enables and disables.
asio::awaitable<void> ConnectorOrchestration::autoStartRemoteControl(std::weak_ptr<ConnectorOrchestration> weak,
                                                                    std::string taskId) {
    auto self = weak.lock();
    if (!self) co_return;
    auto workspace = self->workspace_;
    auto h = self->host();
    if (!workspace || !h || h->isShuttingDown() || !h->keyFingerprint()) co_return;
    std::optional<Artifact> artifact;
    std::exception_ptr failure;
    try {
        artifact = co_await workspace->enable(taskId, std::string(remoteControlTitle));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().error("自动开启远程操作失败：", logPublic(describeException(failure)));
        co_return;
    }
    (void)self->parts_.store->recordArtifact(std::move(*artifact), taskId, std::nullopt);
    co_await self->refreshSharing();
}

void ConnectorOrchestration::setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) {
    if (workspace_) workspace_->sealing()->update(std::move(agentId), std::move(key));
}

asio::awaitable<void> ConnectorOrchestration::refreshAcpSessionLists() {
    if (acpHub_) co_await acpHub_->refreshSessionLists();
}

asio::awaitable<void> ConnectorOrchestration::awaitTransition(ConnectorKind kind) {
    switch (kind) {
        case ConnectorKind::codex:
            co_await codexStopTask_.wait();
            break;
        case ConnectorKind::claude:
            co_await claudeStopTask_.wait();
            break;
        case ConnectorKind::pi:
        case ConnectorKind::hermes: {
            const TaskSource source = kind == ConnectorKind::pi ? TaskSource::pi : TaskSource::hermes;
            co_await sessionStopTasks_[source].wait();
            co_await sessionObserverTransitions_[source].wait();
            break;
        }
        case ConnectorKind::openclaw:
            co_await openClawTransition_.wait();
            break;
        case ConnectorKind::dsh:
            co_await dshTransition_.wait();
            break;
        case ConnectorKind::acp: break;
    }
}

asio::awaitable<std::set<std::string>> ConnectorOrchestration::runningAcpAgentIds() {
    if (!acpHub_) co_return std::set<std::string>{};
    co_return co_await acpHub_->runningAgentIds();
}

asio::awaitable<std::optional<int>> ConnectorOrchestration::dshWebPort() {
    if (!dsh_) co_return std::nullopt;
    co_return co_await dsh_->webPort();
}

std::vector<AcpManifestProblem> ConnectorOrchestration::acpProblems() const {
    return acpHub_ ? acpHub_->manifestProblems() : std::vector<AcpManifestProblem>{};
}

std::optional<std::string> ConnectorOrchestration::codexSummary(const ConnectorInfo& row) const {
    // A degraded row already says why (its probe found no codex either).
    if (codexBinaryMissing_)
        return row.status == ConnectorInfo::Status::ok ? std::optional<std::string>("未找到 codex 可执行文件，无法执行命令，只能只读展示")
                                                       : std::nullopt;
    if (codexRunning_ && codexServerStatus_) return CodexConnector::statusText(*codexServerStatus_);
    return std::nullopt;
}

asio::awaitable<void> ConnectorOrchestration::closeAllTerminals() {
    if (auto workspace = workspace_) co_await workspace->endTerminals();
}

std::optional<std::int64_t> ConnectorOrchestration::liveTerminalCount() {
    if (!workspace_) return std::nullopt;
    return static_cast<std::int64_t>(workspace_->liveTerminalCount());
}

void ConnectorOrchestration::dropPhoneSessions() {
    if (auto workspace = workspace_) spawnTask(parts_.executor, "orchestration.dropWorkspace", workspace->disarmAndDisable());
}
std::shared_ptr<PreviewSharing> ConnectorOrchestration::previewSharing() {
    // Offered only where the identity allows previews; the workspace's tunnels are there anyway.
    const auto& capabilities = parts_.host.capabilities;
    if (capabilities && capabilities->previews == false) return nullptr;
    return previews_;
}

asio::awaitable<std::shared_ptr<PreviewSharing>> ConnectorOrchestration::previewSharingNow(
    std::weak_ptr<ConnectorOrchestration> weak) {
    if (auto self = weak.lock()) {
        auto executor = self->parts_.executor;
        self.reset();
        co_await asio::post(executor, asio::use_awaitable);
    }
    auto self = weak.lock();
    co_return self ? self->previewSharing() : nullptr;
}

asio::awaitable<void> ConnectorOrchestration::previewShared(std::weak_ptr<ConnectorOrchestration> weak,
                                                           PreviewShareEvent event) {
    auto self = weak.lock();
    if (!self || self->shuttingDown()) co_return;
    (void)event;  // this host renders no thumbnails of its previews
    co_await self->refreshSharing();
    co_await refreshHost(self->host_);
}

// An ended preview leaves its task; the last workspace preview to end turns remote control off.
asio::awaitable<void> ConnectorOrchestration::previewEnded(std::weak_ptr<ConnectorOrchestration> weak, std::string taskId,
                                                          std::string previewId, PreviewOrigin origin) {
    auto self = weak.lock();
    if (!self) co_return;
    (void)self->parts_.store->removeArtifact(taskId, previewId);
    co_await refreshHost(self->host_);
    co_await self->stopWorkspaceWhenUnused(std::move(origin));
}

asio::awaitable<void> ConnectorOrchestration::stopWorkspaceWhenUnused(PreviewOrigin origin) {
    const auto* inProcess = std::get_if<InProcessOrigin>(&origin.value);
    if (!inProcess || inProcess->key != WorkspaceService::previewKey) co_return;
    if (auto workspace = workspace_) co_await workspace->disableExclusively();
}

// ---------------------------------------------------------------------------------------------
// Shutdown

asio::awaitable<void> ConnectorOrchestration::stopServices() {
    // Before the connectors stop and report what their stop made of the phone's live turns.
    parts_.store->noteCutTurns();
    codexRunning_ = false;
    claudeRunning_ = false;
    sharingTask_.cancel();
    sharingTask_ = TaskHandle();
    inboxCleanupTask_.cancel();
    inboxCleanupTask_ = TaskHandle();
    presenceTask_.cancel();
    presenceTask_ = TaskHandle();
    // Shares in progress are cancelled, every preview ends and is deleted on the relay; the
    // artifacts that recorded them leave their tasks before the final save.
    if (auto previews = previews_) {
        const std::vector<ActivePreview> active = co_await previews->activePreviews();
        co_await previews->stopAll();
        for (const auto& preview : active) (void)parts_.store->removeArtifact(preview.taskId, preview.previewId);
    }
    if (auto workspace = workspace_) co_await workspace->disarmAndDisable();
    if (toolServer_) toolServer_->stop();
    toolServer_.reset();
    parts_.toolsConfiguration->set(std::nullopt);

    // Starts and stops in flight finish first; none is cancelled.
    co_await claudeStartTask_.wait();
    co_await claudeStopTask_.wait();
    co_await codexStartTask_.wait();
    co_await codexStopTask_.wait();
    const auto observerTransitions = sessionObserverTransitions_;
    for (const auto& [source, task] : observerTransitions) co_await task.wait();
    const auto stopTasks = sessionStopTasks_;
    for (const auto& [source, task] : stopTasks) co_await task.wait();

    if (hookServer_) hookServer_->stop();
    hookServer_.reset();
    if (claude_) claude_->shutdown();
    if (auto codex = codex_) co_await codex->stop();
    if (pi_) pi_->endRuns();
    if (hermes_) hermes_->endRuns();
    if (auto hub = acpHub_) co_await hub->shutdown();
    openClawRunning_ = false;
    co_await openClawTransition_.wait();
    if (openClaw_) openClaw_->stop();
    dshRunning_ = false;
    co_await dshTransition_.wait();
    if (auto dsh = dsh_) co_await dsh->shutdown();
    if (codexObserver_) codexObserver_->stop();
    const auto observers = sessionObservers_;
    for (const auto& [source, observer] : observers)
        if (observer) observer->stop();
    // What the connectors wrote last reaches the disk before anything else can hold up the exit.
    parts_.store->flushPendingSaves();
}

}  // namespace wendro
