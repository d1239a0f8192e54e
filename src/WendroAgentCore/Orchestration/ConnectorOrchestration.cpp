#include "WendroAgentCore/Orchestration/ConnectorOrchestration.hpp"

#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"
#include "WendroAgentCore/Host/OrchestratedHost.hpp"
#include "WendroAgentCore/Orchestration/PermissionInspection.hpp"
#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

asio::awaitable<void> registerConnector(std::shared_ptr<CommandDispatcher> dispatcher,
                                        std::shared_ptr<TaskConnector> connector) {
    if (connector) co_await dispatcher->registerConnector(std::move(connector));
}

asio::awaitable<void> registerAll(std::shared_ptr<CommandDispatcher> dispatcher,
                                  std::vector<std::shared_ptr<AgentConnection>> connectors) {
    for (auto& connector : connectors) {
        co_await registerConnector(dispatcher, connector->taskConnector());
        if (auto reader = connector->reader()) co_await dispatcher->registerReader(std::move(reader));
    }
}

asio::awaitable<void> setHubActive(std::shared_ptr<AgentHub> hub, bool active) { co_await hub->setActive(active); }

asio::awaitable<void> stopEmbeddedAgent(std::shared_ptr<EmbeddedAgentHost> host) { co_await host->stopEmbeddedAgent(); }

asio::awaitable<void> startAfter(Transition previous, std::shared_ptr<AgentConnection> connector) {
    co_await previous.wait();
    co_await connector->start();
}

asio::awaitable<void> stopNow(std::shared_ptr<AgentConnection> connector) {
    if (connector) co_await connector->stop();
}

asio::awaitable<void> refreshAndPublish(std::weak_ptr<OrchestratedHost> weak, std::shared_ptr<TaskStore> store) {
    auto host = weak.lock();
    if (!host) co_return;
    co_await host->refresh();
    store->publishSnapshot();
}

asio::awaitable<void> reportHealthOf(std::vector<std::shared_ptr<AgentConnection>> connectors) {
    for (auto& connector : connectors) co_await connector->reportHealth();
}

asio::awaitable<void> runStop(Transition previous, std::shared_ptr<LocalHookServer> server,
                              std::shared_ptr<AgentConnection> connector) {
    co_await previous.wait();
    if (server) co_await server->stop();
    if (connector) co_await connector->stop();
}

}  // namespace

struct ConnectorOrchestration::HealthReports {
    LockedValue<std::map<ConnectorKind, ConnectorRegistry::ReportedHealth>> latest;
};

const AgentSlot* ConnectorSlots::find(ConnectorKind kind) const {
    for (const AgentSlot& agent : agents)
        if (agent.kind == kind && agent.make) return &agent;
    return nullptr;
}

bool ConnectorSlots::has(ConnectorKind kind) const { return find(kind) != nullptr; }

class ConnectorOrchestration::SlotDriver final : public SupervisedSlot {
public:
    SlotDriver(ConnectorOrchestration& orchestration, ConnectorSlot& slot) : o_(orchestration), slot_(slot) {}

    bool stopped() const override { return o_.shuttingDown(); }
    bool enabled() const override { return o_.isConnectorEnabled(slot_.agent.kind); }
    bool running() const override { return slot_.running; }
    std::shared_ptr<AgentConnection> connection() const override { return slot_.connection; }
    Transition starting() const override { return slot_.starting; }
    void start() override { o_.startConnector(slot_); }
    // The stop and the start are chained transitions.
    void restart() override {
        o_.stopConnector(slot_);
        o_.startConnector(slot_);
    }
    asio::awaitable<void> drop() override {
        const Transition starting = slot_.starting;
        co_await starting.wait();
        co_await o_.parts_.dispatcher->removeConnector(slot_.agent.kind);
        if (auto connector = slot_.connection) co_await connector->stop();
        slot_.connection.reset();
        slot_.starting = Transition();
        slot_.running = false;
    }

private:
    ConnectorOrchestration& o_;
    ConnectorSlot& slot_;
};

std::shared_ptr<ConnectorOrchestration> ConnectorOrchestration::make(HostParts parts, ConnectorSlots slots) {
    if (!parts.store || !parts.registry || !parts.dispatcher || !parts.taskContexts || !parts.blockingPool ||
        !parts.toolsConfiguration || !parts.agentHome || !parts.settings || !parts.clock || !parts.urlSession)
        throw std::invalid_argument("the orchestration needs every part of the host");
    if (!parts.permissions) throw std::invalid_argument("the orchestration needs the permission inspection");
    std::shared_ptr<ConnectorOrchestration> orchestration(new ConnectorOrchestration(std::move(parts), std::move(slots)));
    // The second phase of the previews: their ends reach the orchestration built over them.
    orchestration->previewEvents_.listen(orchestration->part(orchestration->previewEvents_));
    return orchestration;
}

ConnectorOrchestration::ConnectorOrchestration(HostParts parts, ConnectorSlots slots)
    : parts_(std::move(parts)), slots_(std::move(slots)), agents_(slots_.agents), workspace_(parts_.workspace),
      tools_(*this, parts_, slots_), previews_(parts_.previews), previewEvents_(*this, parts_, workspace_), sharing_(*this),
      presenceChanges_(parts_.executor), permissions_(parts_.permissions), remoteControl_(*this, parts_, slots_, workspace_),
      observers_(*this, parts_, agents_), reportedHealth_(std::make_shared<HealthReports>()) {
    for (ConnectorSlot& each : agents_) {
        const SlotSupervision* supervision = each.agent.extension<SlotSupervision>();
        if (!supervision || !supervision->make) continue;
        drivers_.push_back(std::make_unique<SlotDriver>(*this, each));
        each.supervisor = supervision->make(*drivers_.back(), parts_);
    }
}

ConnectorOrchestration::~ConnectorOrchestration() = default;

bool ConnectorOrchestration::isRunning(ConnectorKind kind) const { return agents_.isRunning(kind); }

ConnectorContext ConnectorOrchestration::context(ConnectorKind kind) {
    ConnectorContext context;
    // Noted before it travels to the host, so a probe run that stores meanwhile keeps it.
    context.health = [reported = reportedHealth_, kind, report = healthCallback(kind)](ConnectorInfo::Status status,
                                                                                       std::optional<std::string> lastError) {
        reported->latest.withLock([&](auto& latest) { latest[kind] = {status, lastError}; });
        return report(status, std::move(lastError));
    };
    std::weak_ptr<OrchestratedHost> weakHost = host_;
    context.changed = [weakHost] { return refreshHost(weakHost); };
    std::weak_ptr<ConnectorOrchestration> weak = weak_from_this();
    context.sessionsChanged = [weak, kind] { return refreshObserverOf(weak, kind); };
    return context;
}

void ConnectorOrchestration::attach(const std::shared_ptr<OrchestratedHost>& host) {
    host_ = host;
    // The connectors that the host keeps from construction on.
    for (ConnectorSlot& each : agents_) {
        const auto life = each.agent.life;
        if (each.connection || (life != AgentSlot::Life::gateway && life != AgentSlot::Life::local)) continue;
        each.connection = each.agent.make(parts_, context(each.agent.kind));
    }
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
        for (const AgentSlot& agent : slots_.agents)
            if (agent.reader)
                if (auto reader = agent.reader(parts_)) co_await parts_.dispatcher->registerReader(std::move(reader));
    }
    if (shuttingDown()) co_return;
    tools_.startToolServer(part(tools_), previewEvents_.toolAPIHost(part(previewEvents_)));
    sharing_.start(part(sharing_), parts_.executor, *parts_.store, parts_.clock);
    if (parts_.inbox) inboxCleanup_.start(parts_.executor, parts_.inbox, parts_.blockingPool, parts_.clock);
    startPresenceChecks();
    observers_.startHistoryObserver();
    reconcileSessionObservers();
    co_await startHubs();
}

void ConnectorOrchestration::startPresenceChecks() {
    presenceTask_.cancel();
    presenceTask_ = spawnTask(parts_.executor, "orchestration.presence", presenceLoop(weak_from_this(), parts_.clock));
}

// Agents come and go with their programs (an npm install, an rm) while the daemon runs: after a
// change where the probes look they run again on the pool, and a different answer rescans the
// connectors (the probes' word replaces the rows' health, which the connectors that report it
// send again). Nothing changes, nothing runs.
asio::awaitable<void> ConnectorOrchestration::presenceLoop(std::weak_ptr<ConnectorOrchestration> weak, Clock* clock) {
    std::optional<std::vector<ConnectorProbe>> last;
    for (;;) {
        std::shared_ptr<Channel<bool>> changes;
        bool watched = false;
        {
            auto self = weak.lock();
            if (!self || self->shuttingDown() || !self->slots_.presence) co_return;
            auto where = self->slots_.presenceWatched;
            std::vector<std::string> paths;
            if (where) paths = co_await runBlocking(self->parts_.blockingPool.get(), where);
            if (self->shuttingDown()) co_return;
            // The watch is set before the probes look, so no change after their look is missed.
            watched = self->presenceChanges_.watch(paths, presenceFallbackInterval);
            changes = self->presenceChanges_.changes();
            auto probes = self->slots_.presence;
            auto answer = co_await runBlocking(self->parts_.blockingPool.get(), std::move(probes));
            if (self->shuttingDown()) co_return;
            if (auto hub = self->agents_.extension<AgentHub>(); hub && last) hub->recheckPrograms();
            const bool changed = last && *last != answer;
            last = std::move(answer);
            if (changed) {
                co_await self->refreshProbes();
                if (self->shuttingDown()) co_return;
                self->reconcileConnectors();
                self->recheckAgentConnectors();
                co_await refreshAndPublish(self->host_, self->parts_.store);
            }
            // A folder made between the list and the watch (a new node version) is in the next list.
            if (where) {
                auto again = co_await runBlocking(self->parts_.blockingPool.get(), where);
                if (self->shuttingDown()) co_return;
                if (again != paths) continue;
            }
        }
        if (watched) (void)co_await changes->receive();
        else (void)co_await withTimeout(changes->receive(), presenceFallbackInterval, *clock);
        co_await clock->sleepFor(presenceSettle);
    }
}

asio::awaitable<void> ConnectorOrchestration::refreshProbes() {
    auto registry = parts_.registry;
    auto job = [registry, reported = reportedHealth_] { registry->refreshProbes(reported->latest.get()); };
    co_await parts_.blockingPool->run(std::move(job));
    co_await asio::post(parts_.executor, asio::use_awaitable);
}

asio::awaitable<void> ConnectorOrchestration::reportConnectorHealth() { co_await reportHealthOf(agents_.connections()); }

asio::awaitable<void> ConnectorOrchestration::discoverAgents() {
    if (auto hub = agents_.extension<AgentHub>()) co_await hub->discover();
}

asio::awaitable<void> ConnectorOrchestration::refreshHistories() {
    if (auto observer = observers_.historyObserver()) co_await observer->refresh();
}

bool ConnectorOrchestration::sharingHasWork() const {
    for (const ConnectorSlot& each : agents_)
        if (each.supervisor && each.supervisor->hasWork()) return true;
    return parts_.store->holdsArtifacts();
}

asio::awaitable<void> ConnectorOrchestration::refreshSharing() {
    if (shuttingDown()) co_return;
    for (ConnectorSlot& each : agents_) {
        auto supervisor = each.supervisor;
        if (!supervisor) continue;
        co_await supervisor->refresh();
        if (shuttingDown()) co_return;
    }
    (void)parts_.store->expireArtifacts();
}

asio::awaitable<void> ConnectorOrchestration::startHubs() {
    bool started = false;
    for (ConnectorSlot& each : agents_) {
        if (each.agent.life != AgentSlot::Life::hub || each.connection || shuttingDown()) continue;
        each.connection = each.agent.make(parts_, context(each.agent.kind));
        if (!each.connection) continue;
        co_await each.connection->start();
        started = true;
    }
    if (started) reconcileSessionConnectors();
}

// ---------------------------------------------------------------------------------------------
// Reconciliation

void ConnectorOrchestration::reconcileConnectors() {
    for (ConnectorSlot& each : agents_) {
        if (each.agent.life != AgentSlot::Life::gated) continue;
        if (!isConnectorEnabled(each.agent.kind)) {
            stopConnector(each);
        } else if (each.supervisor) {
            each.supervisor->startWanted();
        } else {
            startConnector(each);
        }
    }
    reconcileSessionObservers();
    reconcileSessionConnectors();
}

void ConnectorOrchestration::reconcileSessionObservers() {
    observers_.reconcileSessionObservers();
    reconcileLocalConnectors();
}

asio::awaitable<void> ConnectorOrchestration::refreshObserverOf(std::weak_ptr<ConnectorOrchestration> weak,
                                                                ConnectorKind kind) {
    auto self = weak.lock();
    if (!self) co_return;
    const ConnectorSlot* found = self->agents_.find(kind);
    if (!found || !found->observer) co_return;
    auto observer = found->observer;
    co_await observer->refresh();
}

void ConnectorOrchestration::reconcileSessionConnectors() {
    const bool active = isActive();
    using Life = AgentSlot::Life;

    // The per-turn connectors are built and registered together, once.
    std::vector<std::shared_ptr<AgentConnection>> newlyRegistered;
    bool registering = false;
    for (ConnectorSlot& each : agents_) {
        if (each.agent.life != Life::perTurn || !active || each.registered) continue;
        each.registered = registering = true;
        if (!each.connection) each.connection = each.agent.make(parts_, context(each.agent.kind));
        if (each.connection) newlyRegistered.push_back(each.connection);
    }
    if (registering)
        spawnTask(parts_.executor, "orchestration.registerSessions",
                  registerAll(parts_.dispatcher, std::move(newlyRegistered)));
    for (ConnectorSlot& each : agents_)
        if (each.agent.life == Life::perTurn && !(active && parts_.registry->isEnabled(each.agent.kind)))
            each.stopping = Transition::spawn(parts_.executor, "orchestration.endRuns", stopNow(each.connection));

    for (ConnectorSlot& each : agents_) {
        if (!each.connection) continue;
        const ConnectorKind kind = each.agent.kind;
        switch (each.agent.life) {
        case Life::gated:
        case Life::perTurn: break;
        case Life::hub: {
            if (active && !each.registered) {
                each.registered = true;
                spawnTask(parts_.executor, "orchestration.registerHub", registerAll(parts_.dispatcher, {each.connection}));
            }
            const bool was = std::exchange(each.toldActive, active);
            auto hub = std::dynamic_pointer_cast<AgentHub>(each.connection);
            if (hub && was != active && !shuttingDown())
                spawnTask(parts_.executor, "orchestration.hubActive", setHubActive(hub, active));
            break;
        }
        // Registration here; its running state follows reconcileLocalConnectors.
        case Life::local: {
            if (active && !each.registered) {
                each.registered = true;
                spawnTask(parts_.executor, "orchestration.registerLocal",
                          registerConnector(parts_.dispatcher, each.connection->taskConnector()));
            }
            if (auto embedded = std::dynamic_pointer_cast<EmbeddedAgentHost>(each.connection); embedded && !active)
                spawnTask(parts_.executor, "orchestration.embeddedStop", stopEmbeddedAgent(embedded));
            break;
        }
        case Life::gateway: {
            const bool run = active && parts_.registry->isEnabled(kind) && parts_.registry->isAvailable(kind);
            Transition previous = each.stopping;
            if (run && !each.running) {
                each.running = true;
                each.stopping = Transition::spawn(parts_.executor, "orchestration.gatewayStart",
                                                  runGatewayStart(self(), previous, each.connection));
            } else if (!run && each.running) {
                each.running = false;
                each.stopping = Transition::spawn(parts_.executor, "orchestration.gatewayStop",
                                                  runStop(previous, nullptr, each.connection));
            }
            break;
        }
        }
    }
}

asio::awaitable<void> ConnectorOrchestration::runGatewayStart(std::shared_ptr<ConnectorOrchestration> self, Transition previous,
                                                              std::shared_ptr<AgentConnection> connector) {
    co_await previous.wait();
    co_await registerConnector(self->parts_.dispatcher, connector->taskConnector());
    co_await connector->start();
}

void ConnectorOrchestration::reconcileLocalConnectors() {
    for (ConnectorSlot& each : agents_) {
        if (each.agent.life != AgentSlot::Life::local || !each.connection) continue;
        const ConnectorKind kind = each.agent.kind;
        const bool run = !shuttingDown() && parts_.registry->isEnabled(kind) && parts_.registry->isAvailable(kind);
        Transition previous = each.stopping;
        if (run && !each.running) {
            each.running = true;
            each.stopping = Transition::spawn(parts_.executor, "orchestration.localStart",
                                              startAfter(previous, each.connection));
        } else if (!run && each.running) {
            each.running = false;
            each.stopping = Transition::spawn(parts_.executor, "orchestration.localStop",
                                              runLocalStop(weak_from_this(), previous, each.connection));
        }
    }
}

asio::awaitable<void> ConnectorOrchestration::runLocalStop(std::weak_ptr<ConnectorOrchestration> weak, Transition previous,
                                                           std::shared_ptr<AgentConnection> connector) {
    co_await previous.wait();
    co_await connector->stop();
    auto self = weak.lock();
    if (!self) co_return;
    co_await refreshAndPublish(self->host_, self->parts_.store);
}

// ---------------------------------------------------------------------------------------------
// Starts and stops of the gated connectors

void ConnectorOrchestration::startConnector(ConnectorSlot& slot) {
    if (slot.running) return;
    slot.running = true;
    upgradeHooks(slot);
    if (!slot.connection)
        slot.connection = slot.supervisor ? slot.supervisor->make(parts_, context(slot.agent.kind))
                                          : slot.agent.make(parts_, context(slot.agent.kind));
    if (!slot.connection) {
        slot.running = false;
        return;
    }
    std::shared_ptr<LocalHookServer> server;
    if (auto endpoint = std::dynamic_pointer_cast<HookEndpoint>(slot.connection))
        if (const AgentHooks* hooks = slot.agent.extension<AgentHooks>(); hooks && hooks->server)
            server = hookServer_ = hooks->server(parts_.executor, parts_.dataFolder, endpoint);
    slot.starting = Transition::spawn(
        parts_.executor, "orchestration.connectorStart",
        runStart(self(), slot.agent.kind, slot.stopping, slot.connection, server, ++slot.startSerial));
}

asio::awaitable<void> ConnectorOrchestration::runStart(std::shared_ptr<ConnectorOrchestration> self, ConnectorKind kind,
                                                       Transition previous, std::shared_ptr<AgentConnection> connector,
                                                       std::shared_ptr<LocalHookServer> server, std::uint64_t serial) {
    co_await previous.wait();
    ConnectorSlot& slot = *self->agents_.find(kind);
    if (!self->isConnectorEnabled(kind) || !slot.running) {
        // Not left marked running: the next reconciliation must be able to start it.
        if (serial == slot.startSerial) {
            slot.running = false;
            if (server && self->hookServer_ == server) self->hookServer_.reset();  // never started
        }
        co_return;
    }
    co_await registerConnector(self->parts_.dispatcher, connector->taskConnector());
    if (server) {
        try {
            const auto port = server->start();
            log().info(logPublic(slot.agent.displayName), " hook 服务器已监听 127.0.0.1:", logPublic(static_cast<int>(port)));
        } catch (const std::exception& error) {
            log().error(logPublic(slot.agent.displayName), " hook 服务器起不来：", logPublic(std::string(error.what())));
        }
    }
    co_await connector->start();
}

void ConnectorOrchestration::stopConnector(ConnectorSlot& slot) {
    if (!slot.running) return;
    slot.running = false;
    std::shared_ptr<LocalHookServer> server;
    if (std::dynamic_pointer_cast<HookEndpoint>(slot.connection) && slot.agent.extension<AgentHooks>())
        server = std::exchange(hookServer_, nullptr);
    slot.stopping = Transition::spawn(parts_.executor, "orchestration.connectorStop",
                                      runStop(slot.starting, std::move(server), slot.connection));
}

void ConnectorOrchestration::stopGatedConnectors() {
    for (ConnectorSlot& each : agents_)
        if (each.agent.life == AgentSlot::Life::gated) stopConnector(each);
}

void ConnectorOrchestration::startGatedConnector(ConnectorKind kind) {
    if (ConnectorSlot* slot = agents_.find(kind)) startConnector(*slot);
}

// ---------------------------------------------------------------------------------------------
// The agents' hooks

void ConnectorOrchestration::upgradeHooks(const ConnectorSlot& slot) {
    const AgentHooks* hooks = slot.agent.extension<AgentHooks>();
    if (!hooks || !hooks->upgrade) return;
    bool changed = false;
    try {
        changed = hooks->upgrade(parts_);
    } catch (const std::exception& error) {
        log().error(logPublic(slot.agent.displayName), " hooks upgrade failed: ", logPublic(std::string(error.what())));
        return;
    }
    if (!changed) return;
    log().info(logPublic(slot.agent.displayName), " hooks 已按当前版本补齐");
    spawnTask(parts_.executor, "orchestration.hooksUpgraded", probesAfterHooksUpgrade(self()));
}

// Presence probes may run programs and walk folders: on the pool, as at start-up.
asio::awaitable<void> ConnectorOrchestration::probesAfterHooksUpgrade(std::shared_ptr<ConnectorOrchestration> self) {
    co_await self->refreshProbes();
    if (!self->shuttingDown()) self->reportHealthAndRefresh(true);
}

// The connectors report their health again, then the host's rows are refreshed.
void ConnectorOrchestration::reportHealthAndRefresh(bool publish) {
    spawnTask(parts_.executor, "orchestration.healthRecheck", reportHealthOf(agents_.connections()));
    if (publish) spawnTask(parts_.executor, "orchestration.hooksRefresh", refreshAndPublish(host_, parts_.store));
    else spawnTask(parts_.executor, "orchestration.recheckRefresh", refreshHost(host_));
}

void ConnectorOrchestration::agentHomeChanged() {
    // The presence probes look in the new home.
    presenceChanges_.signal();
    // The observer may be waiting for the old home's folder.
    observers_.homeChanged();
    // A running connector whose program reads that home starts again.
    for (ConnectorSlot& each : agents_)
        if (each.supervisor) each.supervisor->homeChanged();
}

void ConnectorOrchestration::recheckAgentConnectors() { reportHealthAndRefresh(false); }

std::optional<std::string> ConnectorOrchestration::setHooksInstalled(bool install) {
    for (const AgentSlot& agent : slots_.agents)
        if (const AgentHooks* hooks = agent.extension<AgentHooks>(); hooks && hooks->setInstalled)
            if (auto failure = hooks->setInstalled(install)) return failure;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Host-side hooks without a service on this host

asio::awaitable<void> ConnectorOrchestration::updatePermissionInspector() {
    auto inspector = permissions_->renew();
    const std::uint64_t generation = permissions_->generation();
    parts_.store->setSystemPermissionInspector(inspector);
    if (permissions_->generation() == generation) co_await parts_.dispatcher->setSystemPermissionInspector(inspector);
}

asio::awaitable<void> ConnectorOrchestration::updateRemoteControlHooks() {
    co_await remoteControl_.updateRemoteControlHooks(part(remoteControl_));
}

void ConnectorOrchestration::setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) {
    if (workspace_) workspace_->sealing()->update(std::move(agentId), std::move(key));
}

asio::awaitable<void> ConnectorOrchestration::refreshSessionLists() {
    if (auto hub = agents_.extension<AgentHub>()) co_await hub->refreshSessionLists();
}

asio::awaitable<void> ConnectorOrchestration::awaitTransition(ConnectorKind kind) {
    const ConnectorSlot* found = agents_.find(kind);
    if (!found) co_return;
    const Transition stopping = found->stopping;
    co_await stopping.wait();
    if (const ConnectorSlot* again = agents_.find(kind)) {
        const Transition observer = again->observerChange;
        co_await observer.wait();
    }
}

asio::awaitable<ConnectorReadings> ConnectorOrchestration::readConnectors() {
    ConnectorReadings readings;
    // The web ports first, then the agents that run, then the problems, each row in turn.
    std::vector<std::pair<ConnectorKind, std::shared_ptr<EmbeddedAgentHost>>> webHosts;
    std::vector<std::pair<ConnectorKind, std::shared_ptr<AgentHub>>> hubs;
    for (const ConnectorSlot& each : agents_) {
        if (auto web = std::dynamic_pointer_cast<EmbeddedAgentHost>(each.connection))
            webHosts.emplace_back(each.agent.kind, web);
        if (auto hub = std::dynamic_pointer_cast<AgentHub>(each.connection)) hubs.emplace_back(each.agent.kind, hub);
    }
    for (auto& [kind, web] : webHosts)
        if (auto port = co_await web->webPort()) readings.webPorts.emplace(kind, *port);
    for (auto& [kind, hub] : hubs)
        for (const std::string& id : co_await hub->runningAgentIds()) readings.running.insert(ConnectorRef(kind, id));
    for (auto& [kind, hub] : hubs)
        for (const AgentManifestProblem& problem : hub->manifestProblems()) readings.manifestProblems.push_back(problem);
    co_return readings;
}

std::optional<std::string> ConnectorOrchestration::connectorSummary(const ConnectorInfo& row) const {
    // Only a supervised slot says how the program behind it is doing.
    const ConnectorSlot* slot = agents_.find(row.kind);
    if (!slot || !slot->supervisor) return std::nullopt;
    return slot->supervisor->summary(row);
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
std::shared_ptr<PreviewSharing> ConnectorOrchestration::previewSharing() { return previewEvents_.previewSharing(); }

// ---------------------------------------------------------------------------------------------
// Shutdown

asio::awaitable<void> ConnectorOrchestration::stopServices() {
    // Before the connectors stop and report what their stop made of the phone's live turns.
    parts_.store->noteCutTurns();
    for (ConnectorSlot& each : agents_)
        if (each.agent.life == AgentSlot::Life::gated) each.running = false;
    sharing_.stop();
    inboxCleanup_.stop();
    presenceTask_.cancel();
    presenceTask_ = TaskHandle();
    presenceChanges_.stop();
    // Shares in progress are cancelled, every preview ends and is deleted on the relay; the
    // artifacts that recorded them leave their tasks before the final save.
    if (auto previews = previews_) {
        const std::vector<ActivePreview> active = co_await previews->activePreviews();
        co_await previews->stopAll();
        for (const auto& preview : active) (void)parts_.store->removeArtifact(preview.taskId, preview.previewId);
    }
    if (auto workspace = workspace_) {
        co_await workspace->disarmAndDisable();
        // Its tunnel is gone: the next run's floor can be the highest stamp itself.
        co_await workspace->sealing()->close();
    }
    co_await tools_.stop();

    // Starts and stops in flight finish first, in the table's shutdown order; none is cancelled.
    using Life = AgentSlot::Life;
    const std::vector<ConnectorSlot*> inOrder = agents_.inShutdownOrder();
    for (ConnectorSlot* each : inOrder) {
        if (each->agent.life != Life::gated) continue;
        const Transition starting = each->starting, stopping = each->stopping;
        co_await starting.wait();
        co_await stopping.wait();
    }
    for (ConnectorSlot* each : inOrder) {
        const Transition observer = each->observerChange;
        co_await observer.wait();
    }
    for (ConnectorSlot* each : inOrder) {
        if (each->agent.life != Life::perTurn) continue;
        const Transition stopping = each->stopping;
        co_await stopping.wait();
    }

    if (hookServer_) co_await hookServer_->stop();
    hookServer_.reset();
    for (ConnectorSlot* each : inOrder) {
        auto connector = each->connection;
        if (!connector) continue;
        const Life life = each->agent.life;
        if (life == Life::gateway || life == Life::local) {
            each->running = false;
            const Transition last = each->stopping;
            co_await last.wait();
        }
        co_await connector->shutdown();
    }
    co_await observers_.stop();
    // What the connectors wrote last reaches the disk before anything else can hold up the exit.
    parts_.store->flushPendingSaves();
}

}  // namespace wendro
