#include "WendroAgentCore/Host/AgentHost.hpp"

#include "WendroAgentCore/Host/AgentHostPieces.hpp"

#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Host/HostRelayReports.hpp"


#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"
#include "WendroAgentCore/Relay/RelayFailure.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>

namespace wendro {


using namespace hosting;

namespace {

asio::awaitable<void> stopAndRevoke(std::shared_ptr<HostRelaySession> session, std::shared_ptr<HostRelayAPI> api,
                                    std::optional<RelayCredentials> credentials) {
    if (session) co_await session->stop();
    if (!api || !credentials) co_return;
    try {
        co_await api->revokePair(*credentials);
    } catch (const std::exception&) {
        // The pairing is gone here already; the relay forgets it on its own schedule.
    }
}

asio::awaitable<void> inspectionAndHooks(std::shared_ptr<HostOrchestration> orchestration) {
    co_await orchestration->updatePermissionInspector();
    co_await orchestration->updateRemoteControlHooks();
}

asio::awaitable<void> remoteControlHooks(std::shared_ptr<HostOrchestration> orchestration) {
    co_await orchestration->updateRemoteControlHooks();
}

// The new client starts only once the previous one has stopped, so two sessions of one agent
// never overlap at the relay.
asio::awaitable<void> switchSessions(std::shared_ptr<HostRelaySession> previous, std::shared_ptr<HostRelaySession> next) {
    if (previous) co_await previous->stop();
    if (next) next->start();
}

}  // namespace

std::string_view RelayConnectionState::description() const {
    switch (value) {
        case Case::incompatible:
            return incompatibility == ProtocolIncompatibility::appOutdated ? "incompatible(appOutdated)"
                                                                           : "incompatible(relayOutdated)";
        case Case::disconnected: return "disconnected";
        case Case::connecting: return "connecting";
        case Case::connected: return "connected";
        case Case::awaitingClaim: return "awaitingClaim";
        case Case::replaced: return "replaced";
        case Case::revoked: return "revoked";
    }
    return "disconnected";
}

std::string connectorSummaryText(const ConnectorInfo& row) {
    if (!row.enabled) return "已停用";
    if (!row.available) return row.lastError.value_or("本机未检测到");
    const std::string tasks = std::to_string(row.taskCount) + " 个任务";
    if (row.status == ConnectorInfo::Status::ok) return "可用 · " + tasks;
    return row.lastError.value_or("状态异常") + " · " + tasks;
}

std::shared_ptr<AgentHost> AgentHost::make(asio::any_io_executor executor, Dependencies dependencies, Services services) {
    auto commands = std::move(services.commands);
    auto orchestration = std::move(services.orchestration);
    auto host = std::shared_ptr<AgentHost>(new AgentHost(std::move(executor), std::move(dependencies), std::move(services)));
    if (commands || orchestration) host->connect(std::move(commands), std::move(orchestration));
    return host;
}

void AgentHost::connect(std::shared_ptr<CommandHandler> commands, std::shared_ptr<HostOrchestration> orchestration) {
    // A host is always assembled with its orchestration; one without connectors passes the null one.
    if (!orchestration) throw std::invalid_argument("the agent host needs an orchestration");
    if (!commands) throw std::invalid_argument("the agent host needs a command handler");
    if (services_.orchestration) throw std::logic_error("the agent host is connected already");
    services_.commands = std::move(commands);
    services_.orchestration = std::move(orchestration);
    services_.orchestration->attach(shared_from_this());
}

AgentHost::AgentHost(asio::any_io_executor executor, Dependencies dependencies, Services services)
    : executor_(std::move(executor)), dependencies_(std::move(dependencies)), services_(std::move(services)),
      clock_(services_.clock ? *services_.clock : throw std::invalid_argument("the agent host needs a clock")),
      pieces_(std::make_unique<Pieces>(services_.store, services_.settings, services_.blockingPool)),
      phones_(pieces_->phones),
      relayLink_(pieces_->relayLink),
      connectors_(pieces_->connectors),
      taskCounts_(pieces_->taskCounts),
      switches_(pieces_->switches),
      controls_(pieces_->controls) {
    if (!dependencies_.credentials) throw std::invalid_argument("the agent host needs a credential store");
    toolsConfiguration_ = services_.toolsConfiguration ? services_.toolsConfiguration : std::make_shared<ToolsConfigurationBox>();
    agentHome_ = services_.agentHome ? services_.agentHome : std::make_shared<LockedValue<std::string>>();
    if (!dependencies_.api) throw std::invalid_argument("the agent host needs a relay REST client");
    if (services_.store) connectors_.seed(services_.store->connectors().connectorInfos({}));
    if (services_.settings && !services_.agentHome) agentHome_->set(PlatformPath::expandingTilde(services_.settings->agentHomePath()));
}

AgentHost::~AgentHost() = default;

// ---------------------------------------------------------------------------------------------
// State helpers

void AgentHost::setCredentials(std::optional<RelayCredentials> value) {
    registrar_.assign("credentials", credentials_, std::move(value));
    // The workspace's sealing key follows every assignment, also of an equal value.
    services_.orchestration->setRemoteControlKey(credentials_ ? std::optional(credentials_->agentId) : std::nullopt,
                                                 usableGroupKey(credentials_));
}

void AgentHost::setLastError(std::optional<std::string> value) { registrar_.assign("lastError", lastError_, std::move(value)); }

// ---------------------------------------------------------------------------------------------
// Lifecycle

asio::awaitable<void> AgentHost::start() {
    if (started_ || isShuttingDown_) co_return;
    if (!services_.orchestration) throw std::logic_error("the agent host starts only once connected");
    registrar_.assign("started", started_, true);
    co_await services_.orchestration->startServices();
    if (isShuttingDown_) co_return;

    // The credentials file is read off the main context.
    CredentialLoad load;
    if (services_.blockingPool) {
        auto job = [store = dependencies_.credentials] { return store->load(); };
        load = co_await services_.blockingPool->run(std::move(job));
        co_await asio::post(executor_, asio::use_awaitable);
    } else {
        load = dependencies_.credentials->load();
    }
    co_await applyCredentialLoad(std::move(load));
}

asio::awaitable<void> AgentHost::applyCredentialLoad(CredentialLoad load) {
    if (isShuttingDown_) co_return;
    if (const auto* failed = std::get_if<CredentialLoad::Failed>(&load.value)) {
        // The stored pairing is kept untouched; the host waits for the cause to be fixed.
        setLastError("无法读取已有配对凭据（" + failed->message + "），现有配对未被修改。修好权限后重启 wendro。");
        registrar_.assign("started", started_, false);
        co_return;
    }
    if (std::holds_alternative<CredentialLoad::ProtocolUpgraded>(load.value)) {
        setLastError(std::string("协议已升级，请重新配对"));
        registrar_.assign("isReady", isReady_, true);
        co_return;
    }
    const auto* loaded = std::get_if<RelayCredentials>(&load.value);
    if (!loaded) {
        registrar_.assign("isReady", isReady_, true);
        co_return;
    }
    const RelayCredentials credentials = *loaded;
    if (services_.store) services_.store->updateAgentId(credentials.agentId);
    if (isShuttingDown_) co_return;
    setCredentials(credentials);
    co_await services_.orchestration->updatePermissionInspector();
    co_await services_.orchestration->updateRemoteControlHooks();
    // A pairing or a revocation that came meanwhile decides on its own road.
    if (isShuttingDown_ || credentials_ != credentials) co_return;
    startRelay(credentials);
    restartDevicePolling();
    services_.orchestration->reconcileConnectors();
    registrar_.assign("isReady", isReady_, true);
}

asio::awaitable<void> AgentHost::shutdown() {
    // A second call returns at once rather than running the steps again: the daemon calls this
    // once, the connectors' and services' last stops are not made to run twice (nor beside the
    // first run, which may still be inside them), and after the first nothing is left to stop,
    // since the flag keeps anything from starting again.
    if (isShuttingDown_) co_return;
    registrar_.assign("isShuttingDown", isShuttingDown_, true);
    // Commands that have not started get their answer while the session still carries it.
    if (auto session = relayLink_.session()) session->quit();
    co_await services_.orchestration->updatePermissionInspector();
    co_await services_.orchestration->updateRemoteControlHooks();
    registrar_.assign("isReady", isReady_, false);
    pairingState_.cancel(registrar_);
    relayLink_.bumpGeneration(registrar_);
    // Connectors stop in order; the store's pending saves are written right after them.
    co_await services_.orchestration->stopServices();
    phones_.cancelPolling();
    auto session = relayLink_.session();
    relayLink_.setSession(nullptr, registrar_);
    if (session) co_await session->stop();
    if (services_.store) services_.store->flushPendingSaves();
}

asio::awaitable<void> AgentHost::refresh() {
    const auto sequence = connectors_.beginRead(registrar_);
    if (!services_.store) co_return;
    Snapshot snapshot = services_.store->makeSnapshot();
    std::vector<TaskRecord> phoneStarted = services_.store->phoneStartedTasks();
    ConnectorReadings readings = co_await services_.orchestration->readConnectors();
    // A refresh that began meanwhile publishes instead.
    if (connectors_.storeReadSequence() != sequence) co_return;

    std::vector<ConnectorInfo> infos = snapshot.agents.empty() ? std::vector<ConnectorInfo>{} : snapshot.agents.front().connectors;
    connectors_.setConnectors(std::move(infos), std::move(readings.running), std::move(readings.webPorts), registrar_);
    connectors_.setManifestProblems(std::move(readings.manifestProblems), registrar_);
    connectors_.setPhoneTasks(std::move(phoneStarted), registrar_);

    taskCounts_.update(snapshot.tasks, clock_.steadyNow(), registrar_);
}

// ---------------------------------------------------------------------------------------------
// Relay session

void AgentHost::startRelay(const RelayCredentials& credentials) {
    const auto generation = relayLink_.bumpGeneration(registrar_);
    auto previous = relayLink_.session();
    std::weak_ptr<AgentHost> weakHost = weak_from_this();

    RelaySessionSetup setup;
    setup.credentials = credentials;
    setup.minClientProtocol = dependencies_.minClientProtocol;
    setup.snapshots = services_.store;
    setup.events = services_.store;
    setup.commandHandler = weakHost;
    setup.observer = std::make_unique<HostRelayReports>(weakHost, executor_, generation, credentials);

    auto session = dependencies_.relaySession ? dependencies_.relaySession(std::move(setup)) : nullptr;
    relayLink_.setSession(session, registrar_);
    spawnTask(executor_, "host.relaySwitch", switchSessions(previous, session));
}

void AgentHost::relayStateChanged(RelayConnectionState state, std::uint64_t generation) {
    if (generation != relayLink_.generation()) return;
    relayLink_.setState(state, registrar_);
    log().info("relay state: ", logPublic(std::string(state.description())));

    if (state.value == RelayConnectionState::Case::revoked) {
        pairingState_.cancel(registrar_);
        phones_.stopPolling(registrar_);
        phones_.clear(registrar_);
        if (!dependencies_.credentials->remove()) log().error("撤销后没能删除配对凭据文件");
        setCredentials(std::nullopt);
        spawnTask(executor_, "host.inspectionAndHooks", inspectionAndHooks(services_.orchestration));
        pairingState_.setOffer(std::nullopt, registrar_);
        relayLink_.setSession(nullptr, registrar_);
        relayLink_.setClaimed(false, registrar_);
        setLastError(std::string("配对已被撤销，请重新配对"));
        services_.orchestration->dropPhoneSessions();
        if (services_.store) services_.store->updateAgentId("");
    } else if (state.value == RelayConnectionState::Case::connected) {
        if (lastError_) setLastError(std::nullopt);
        relayLink_.setClaimed(true, registrar_);
    }
    services_.orchestration->reconcileConnectors();
}

void AgentHost::savePairIdHint(const std::string& pairId, const RelayCredentials& clientCredentials,
                               std::uint64_t generation) {
    if (isShuttingDown_ || generation != relayLink_.generation() || !credentials_) return;
    if (credentials_->agentId != clientCredentials.agentId || credentials_->agentToken != clientCredentials.agentToken) return;
    if (credentials_->pairId == pairId || !RelayCredentials::isUsablePairId(pairId)) return;
    auto updated = *credentials_;
    updated.pairId = pairId;
    setCredentials(updated);
    try {
        dependencies_.credentials->save(updated);
    } catch (const std::exception& error) {
        log().error("保存 pairId 路由提示失败：", logPublic(std::string(error.what())));
    }
}

void AgentHost::saveGroupKey(const PairKey& key, const RelayCredentials& clientCredentials, std::uint64_t generation) {
    if (isShuttingDown_ || generation != relayLink_.generation() || !credentials_) return;
    if (credentials_->agentId != clientCredentials.agentId || credentials_->agentToken != clientCredentials.agentToken) return;
    if (auto current = usableGroupKey(credentials_); current && *current == key) return;
    auto updated = *credentials_;
    updated.pairKey = key.toBase64URL();
    updated.offerKey.reset();
    setCredentials(updated);
    spawnTask(executor_, "host.remoteControlHooks", remoteControlHooks(services_.orchestration));
    try {
        dependencies_.credentials->save(updated);
    } catch (const std::exception& error) {
        // On Linux the credentials live in a private file, not in a keychain, so the text names the file.
        setLastError(std::string("组密钥没能存进凭据文件，重启后需要重新配对"));
        log().error("保存组密钥失败：", logPublic(std::string(error.what())));
    }
}

asio::awaitable<CommandResult> AgentHost::handleCommand(Command command) {
    const bool setsConnector = command.kind() == Command::Kind::setConnectorEnabled;
    const auto before = switches_.choices();
    CommandResult result = co_await services_.commands->handleCommand(std::move(command));
    if (setsConnector && result.ok) {
        // The phone hears ok, and sees the switch, only once the choice is saved: a crash right
        // after it keeps it.
        auto failure = co_await switches_.persistPhoneSwitch(before);
        if (failure) {
            result.ok = false;
            result.error = *failure;
        }
        spawnTask(executor_, "host.persistConnectors", persistConnectorsAfterCommand(weak_from_this()));
    }
    co_return result;
}

asio::awaitable<void> AgentHost::persistConnectorsAfterCommand(std::weak_ptr<AgentHost> weakHost) {
    auto host = weakHost.lock();
    if (!host) co_return;
    co_await host->services_.orchestration->refreshSessionLists();
    co_await host->refresh();
    host->services_.orchestration->reconcileConnectors();
}

// ---------------------------------------------------------------------------------------------
// Daemon-facing changes

std::optional<std::string> AgentHost::unpair() {
    if (!isReady_) return notReadyAnswer();
    pairingState_.cancel(registrar_);
    const auto oldCredentials = credentials_;
    auto oldSession = relayLink_.session();

    services_.orchestration->stopGatedConnectors();
    services_.orchestration->dropPhoneSessions();

    std::shared_ptr<HostRelayAPI> api;
    if (oldCredentials && dependencies_.api) api = dependencies_.api(oldCredentials->relayURL);
    spawnTask(executor_, "host.unpairRelay", stopAndRevoke(oldSession, api, oldCredentials));

    relayLink_.setSession(nullptr, registrar_);
    relayLink_.bumpGeneration(registrar_);
    phones_.stopPolling(registrar_);
    phones_.clear(registrar_);

    // A file that stays behind would bring the pairing back at the next start.
    std::optional<std::string> failure;
    if (!dependencies_.credentials->remove()) {
        failure = "配对凭据文件没能删除，下次启动时配对会回来；修好权限后再解除一次配对。";
        log().error("解除配对时没能删除配对凭据文件");
    }
    setCredentials(std::nullopt);
    spawnTask(executor_, "host.inspectionAndHooks", inspectionAndHooks(services_.orchestration));
    if (services_.store) services_.store->updateAgentId("");

    pairingState_.setOffer(std::nullopt, registrar_);
    relayLink_.setClaimed(false, registrar_);
    relayLink_.setState(RelayConnectionState{}, registrar_);
    setLastError(failure);

    services_.orchestration->reconcileSessionConnectors();
    services_.orchestration->reconcileConnectors();
    return failure;
}

std::optional<std::string> AgentHost::setRelay(const URL& url) {
    if (!isReady_) return notReadyAnswer();
    std::optional<std::string> failure;
    const auto current = relayURL();
    const bool moved = !(current && *current == url);
    if (moved && (credentials_ || pairingState_.isPairing())) failure = unpair();
    services_.settings->setRelayURLString(url.text);
    services_.settings->save();
    // What went wrong with the old relay says nothing about the new one.
    if (moved && !failure) setLastError(std::nullopt);
    return failure;
}

void AgentHost::projectsRootChanged() {
    services_.settings->save();
    if (services_.store) services_.store->setProjectsRoot(services_.settings->projectsRootPath());
}

asio::awaitable<std::optional<std::string>> AgentHost::setConnector(ConnectorRef ref, bool enabled) {
    if (ref.kind == ConnectorKind::acp && ref.id) co_return co_await setAcpAgentEnabled(*ref.id, enabled);
    co_return co_await setConnectorEnabled(ref.kind, enabled);
}

asio::awaitable<std::optional<std::string>> AgentHost::setAcpAgentEnabled(std::string agentId, bool enabled) {
    if (!isReady_ || isShuttingDown_) co_return notReadyAnswer();
    const auto before = switches_.choices();
    services_.store->setAcpAgent(agentId, enabled);
    auto failure = co_await switches_.persist(before);
    co_await services_.orchestration->refreshSessionLists();
    co_await refresh();
    co_return failure;
}

asio::awaitable<std::optional<std::string>> AgentHost::setConnectorEnabled(ConnectorKind kind, bool enabled) {
    if (!isReady_ || isShuttingDown_) co_return notReadyAnswer();
    const auto before = switches_.choices();
    services_.store->setConnector(kind, enabled);
    auto failure = co_await switches_.persist(before);
    co_await refresh();
    services_.orchestration->reconcileConnectors();
    co_return failure;
}

}  // namespace wendro
