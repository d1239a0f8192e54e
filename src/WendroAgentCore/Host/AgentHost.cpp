#include "WendroAgentCore/Host/AgentHost.hpp"

#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"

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

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

std::optional<PairKey> usableGroupKey(const std::optional<RelayCredentials>& credentials) {
    if (!credentials || !credentials->pairKey) return std::nullopt;
    auto bytes = Base64URL::decode(*credentials->pairKey);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return PairKey(*bytes);
}

std::string_view versionText(ProtocolIncompatibility why) {
    return why == ProtocolIncompatibility::relayOutdated ? "Relay 版本太旧，请升级 Relay 后再连接"
                                                         : "Wendro 版本太旧，请更新后再连接";
}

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

asio::awaitable<void> revokeRegistration(std::shared_ptr<HostRelayAPI> api, RelayCredentials registration) {
    try {
        co_await api->revokePair(registration);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> inspectionAndHooks(std::shared_ptr<HostOrchestration> orchestration) {
    co_await orchestration->updatePermissionInspector();
    co_await orchestration->updateRemoteControlHooks();
}

asio::awaitable<void> remoteControlHooks(std::shared_ptr<HostOrchestration> orchestration) {
    co_await orchestration->updateRemoteControlHooks();
}

asio::awaitable<void> pollDevicesLoop(std::weak_ptr<AgentHost> weakHost, Clock* clock) {
    for (;;) {
        if (auto host = weakHost.lock()) co_await host->refreshDevices();
        co_await clock->sleepFor(AgentHost::devicePollInterval);
    }
}

// The new client starts only once the previous one has stopped, so two sessions of one agent
// never overlap at the relay.
asio::awaitable<void> switchSessions(std::shared_ptr<HostRelaySession> previous, std::shared_ptr<HostRelaySession> next) {
    if (previous) co_await previous->stop();
    if (next) next->start();
}

asio::awaitable<void> reportHealth(asio::any_io_executor executor, std::weak_ptr<AgentHost> weakHost, ConnectorKind kind,
                                   ConnectorInfo::Status status, std::optional<std::string> lastError) {
    co_await asio::post(executor, asio::use_awaitable);
    auto host = weakHost.lock();
    if (!host) co_return;
    co_await host->connectorHealthChanged(kind, status, std::move(lastError));
}

asio::awaitable<std::optional<RelayCredentials>> currentCredentials(asio::any_io_executor executor,
                                                                     std::weak_ptr<AgentHost> weakHost) {
    co_await asio::post(executor, asio::use_awaitable);
    auto host = weakHost.lock();
    if (!host) co_return std::nullopt;
    co_return host->credentials();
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
      clock_(services_.clock ? *services_.clock : throw std::invalid_argument("the agent host needs a clock")) {
    if (!dependencies_.credentials) throw std::invalid_argument("the agent host needs a credential store");
    toolsConfiguration_ = services_.toolsConfiguration ? services_.toolsConfiguration : std::make_shared<ToolsConfigurationBox>();
    codexHome_ = services_.codexHome ? services_.codexHome : std::make_shared<LockedValue<std::string>>();
    if (!dependencies_.api) throw std::invalid_argument("the agent host needs a relay REST client");
    if (services_.store) connectorInfos_ = services_.store->connectors().connectorInfos({});
    if (services_.settings && !services_.codexHome) codexHome_->set(PlatformPath::expandingTilde(services_.settings->codexHomePath()));
}

// ---------------------------------------------------------------------------------------------
// State helpers

void AgentHost::setCredentials(std::optional<RelayCredentials> value) {
    registrar_.assign("credentials", credentials_, std::move(value));
    // The workspace's sealing key follows every assignment, also of an equal value.
    services_.orchestration->setRemoteControlKey(credentials_ ? std::optional(credentials_->agentId) : std::nullopt,
                                                 usableGroupKey(credentials_));
}

void AgentHost::setLastError(std::optional<std::string> value) { registrar_.assign("lastError", lastError_, std::move(value)); }

std::uint64_t AgentHost::bumpPairingGeneration() {
    registrar_.withMutation("pairingGeneration", [&] { ++pairingGeneration_; });
    return pairingGeneration_;
}

std::uint64_t AgentHost::bumpRelayGeneration() {
    registrar_.withMutation("relayGeneration", [&] { ++relayGeneration_; });
    return relayGeneration_;
}

void AgentHost::stopDevicePolling() {
    devicePollTask_.cancel();
    if (hasDevicePollTask_) registrar_.withMutation("devicePollTask", [&] {
        devicePollTask_ = TaskHandle();
        hasDevicePollTask_ = false;
    });
}

void AgentHost::clearPhones() {
    registrar_.assign("devices", devices_, std::vector<PairedDevice>{});
    registrar_.assign("pairedClients", pairedClients_, std::vector<PairedClient>{});
}

// ---------------------------------------------------------------------------------------------
// Views

std::string AgentHost::statusText() const {
    const auto& state = connectionState();
    switch (state.value) {
        case RelayConnectionState::Case::incompatible:
            return std::string(versionText(state.incompatibility.value_or(ProtocolIncompatibility::appOutdated)));
        case RelayConnectionState::Case::disconnected: return isPaired() ? "Relay 已断开，稍后重试" : "未配对";
        case RelayConnectionState::Case::connecting: return "正在连接 Relay…";
        case RelayConnectionState::Case::connected: return "已连接 Relay";
        case RelayConnectionState::Case::awaitingClaim: return "等待手机扫码…";
        case RelayConnectionState::Case::replaced: return "另一个 Agent 实例已接管，本实例已停止";
        case RelayConnectionState::Case::revoked: return "未配对";
    }
    return "未配对";
}

std::string AgentHost::connectorSummary(const ConnectorInfo& row) const {
    std::string text = connectorSummaryText(row);
    if (row.kind != ConnectorKind::codex || !row.enabled || !row.available) return text;
    if (auto codex = services_.orchestration->codexSummary(row)) text += " · " + *codex;
    return text;
}

void AgentHost::codexHistoryReported(std::string text, std::int64_t pendingCount) {
    registrar_.assign("codexStatus", codexStatus_, std::move(text));
    registrar_.assign("pendingCount", pendingCount_, pendingCount);
}

PairingStage AgentHost::pairingStage() const {
    if (!credentials()) return PairingStage::idle;
    return hasBeenClaimed() ? PairingStage::claimed : PairingStage::awaitingClaim;
}

std::optional<std::string> AgentHost::keyFingerprint() const {
    auto key = usableGroupKey(credentials());
    if (!key) return std::nullopt;
    return key->fingerprint();
}

std::string AgentHost::pairingLink(const PairingOffer& offer) const {
    const auto& current = credentials();
    std::string link = "wendro://pair?relay=";
    link += URL::percentEncoded(current ? current->relayURL.text : services_.settings->relayURLString(), URL::queryValueKept);
    link += "&code=";
    link += URL::percentEncoded(offer.code, URL::queryValueKept);
    if (offer.kind == PairingOffer::Kind::joinExisting) {
        if (auto key = usableGroupKey(current)) {
            link += "&key=";
            link += key->toBase64URL();
        }
    } else if (current && current->offerKey) {
        auto privateKey = Base64URL::decode(*current->offerKey);
        if (privateKey && privateKey->size() == 32) {
            try {
                const auto publicKey = Crypto::x25519PublicKey(*privateKey);
                link += "&agent=";
                link += URL::percentEncoded(current->agentId, URL::queryValueKept);
                link += "&pk=";
                link += Base64URL::encode(publicKey);
            } catch (const std::exception&) {
                // A key the X25519 function refuses leaves both items out.
            }
        }
    }
    return URL::parse(link) ? link : std::string();
}

std::vector<PairedPhone> AgentHost::pairedPhones() const { return wendro::pairedPhones(pairedClients(), devices()); }

std::optional<URL> AgentHost::relayURL() const {
    if (const auto& current = credentials()) return current->relayURL;
    return URL::parse(UnicodeText::trimmed(services_.settings->relayURLString()));
}

std::optional<std::string> AgentHost::notReadyAnswer() const {
    if (isReady()) return std::nullopt;
    if (isShuttingDown()) return std::string("后台正在退出");
    return lastError();
}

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
    if (isShuttingDown_) co_return;
    registrar_.assign("isShuttingDown", isShuttingDown_, true);
    co_await services_.orchestration->updatePermissionInspector();
    co_await services_.orchestration->updateRemoteControlHooks();
    registrar_.assign("isReady", isReady_, false);
    bumpPairingGeneration();
    registrar_.assign("isPairing", isPairing_, false);
    bumpRelayGeneration();
    // Connectors stop in order; the store's pending saves are written right after them.
    co_await services_.orchestration->stopServices();
    devicePollTask_.cancel();
    auto session = relay_;
    registrar_.assignAlways("relay", relay_, nullptr);
    if (session) co_await session->stop();
    if (services_.store) services_.store->flushPendingSaves();
}

asio::awaitable<void> AgentHost::refresh() {
    registrar_.withMutation("storeReadSequence", [&] { ++storeReadSequence_; });
    const auto sequence = storeReadSequence_;
    if (!services_.store) co_return;
    Snapshot snapshot = services_.store->makeSnapshot();
    std::vector<TaskRecord> phoneStarted = services_.store->phoneStartedTasks();
    const std::optional<int> port = co_await services_.orchestration->dshWebPort();
    const std::set<std::string> acpIds = co_await services_.orchestration->runningAcpAgentIds();
    // A refresh that began meanwhile publishes instead.
    if (storeReadSequence_ != sequence) co_return;

    std::vector<ConnectorInfo> infos = snapshot.agents.empty() ? std::vector<ConnectorInfo>{} : snapshot.agents.front().connectors;
    const bool error = std::any_of(infos.begin(), infos.end(), [](const ConnectorInfo& row) {
        return row.enabled && row.available && row.status == ConnectorInfo::Status::error;
    });
    registrar_.assign("connectorInfos", connectorInfos_, std::move(infos));
    std::set<ConnectorRef> running;
    for (const auto& id : acpIds) running.insert(ConnectorRef::acp(id));
    registrar_.assign("runningAcpConnectors", runningAcpConnectors_, std::move(running));
    registrar_.assign("hasConnectorError", hasConnectorError_, error);
    registrar_.assign("dshWebPort", dshWebPort_, port);
    registrar_.assign("acpProblems", acpProblems_, services_.orchestration->acpProblems());
    registrar_.assign("phoneTasks", phoneTasks_, std::move(phoneStarted));

    std::vector<TaskRecord> pending;
    const TaskList& tasks = snapshot.tasks;  // read only: shared records are not copied
    std::copy_if(tasks.begin(), tasks.end(), std::back_inserter(pending), [](const TaskRecord& task) {
        return task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput;
    });
    std::stable_sort(pending.begin(), pending.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.updatedAt > b.updatedAt; });
    const auto count = static_cast<std::int64_t>(pending.size());
    registrar_.assign("pendingTasks", pendingTasks_, std::move(pending));
    registrar_.assign("pendingCount", pendingCount_, count);

    TaskActivityTracker::Changes changes;
    registrar_.withMutation("taskTracker", [&] { changes = taskTracker_.update(snapshot.tasks, clock_.steadyNow()); });
    registrar_.assign("runningTaskCount", runningTaskCount_, taskTracker_.runningCount);
    registrar_.assign("approvalTaskCount", approvalTaskCount_, taskTracker_.approvalCount);
    registrar_.assign("inputTaskCount", inputTaskCount_, taskTracker_.inputCount);
    // The two totals only grow, and announce only when they do.
    if (changes.completed > 0) registrar_.withMutation("completedTaskCount", [&] { completedTaskCount_ += changes.completed; });
    if (changes.failed > 0) registrar_.withMutation("failedTaskCount", [&] { failedTaskCount_ += changes.failed; });
}

// ---------------------------------------------------------------------------------------------
// Pairing

bool AgentHost::isPairingCurrent(std::uint64_t generation) const {
    return isReady_ && !isShuttingDown_ && pairingGeneration_ == generation;
}

asio::awaitable<void> AgentHost::beginPairing() {
    if (!isReady_ || isPairing_) co_return;
    registrar_.assign("isPairing", isPairing_, true);
    const auto generation = bumpPairingGeneration();

    // Only an http(s) relay with a host may enter new credentials.
    auto environment = RelayEnvironment::parseRelayURL(UnicodeText::trimmed(services_.settings->relayURLString()));
    if (!environment) {
        setLastError(std::string("Relay 地址无效"));
        if (isPairingCurrent(generation)) {
            registrar_.assign("isPairing", isPairing_, false);
            services_.orchestration->reconcileConnectors();
        }
        co_return;
    }
    const URL relayURL = environment->baseURL();
    setLastError(std::nullopt);

    if (credentials_) {
        const auto answer = co_await requestInvite(*credentials_, generation);
        if (answer == InviteAnswer::registerAnew && isPairingCurrent(generation)) {
            co_await registerNewPair(relayURL, generation);
        }
    } else if (isPairingCurrent(generation)) {
        co_await registerNewPair(relayURL, generation);
    }
    if (isPairingCurrent(generation)) {
        registrar_.assign("isPairing", isPairing_, false);
        services_.orchestration->reconcileConnectors();
    }
}

asio::awaitable<AgentHost::InviteAnswer> AgentHost::requestInvite(RelayCredentials credentials, std::uint64_t generation) {
    if (!usableGroupKey(credentials)) {
        log().info("本机没有组密钥（3.0 之前的配对），重新登记");
        co_return InviteAnswer::registerAnew;
    }
    std::exception_ptr failure;
    std::optional<AgentInviteResponse> reply;
    try {
        auto api = dependencies_.api(credentials.relayURL);
        reply = co_await api->invite(credentials);
    } catch (...) {
        failure = std::current_exception();
    }
    if (reply) {
        if (!isPairingCurrent(generation)) co_return InviteAnswer::abandoned;
        registrar_.assign("pairing", pairing_, PairingOffer{PairingOffer::Kind::joinExisting, reply->code, reply->expiresAt});
        registrar_.assign("hasBeenClaimed", hasBeenClaimed_, true);
        co_return InviteAnswer::done;
    }
    const bool current = isPairingCurrent(generation);
    try {
        std::rethrow_exception(failure);
    } catch (const RelayAPIError& error) {
        if (error.status() == 409) co_return current ? InviteAnswer::registerAnew : InviteAnswer::abandoned;
        if (error.status() == 401) {
            if (!current) co_return InviteAnswer::abandoned;
            log().info("invite 返回 401，本机已不属于任何组，重新登记");
            co_return InviteAnswer::registerAnew;
        }
        if (current) {
            setLastError("生成邀请码失败：" + RelayFailure::describe(failure, credentials.relayURL));
            log().error("invite failed: ", logPublic(std::string(error.what())));
        }
    } catch (const ProtocolIncompatibility& why) {
        if (current) setLastError(std::string(versionText(why)));
    } catch (...) {
        if (current) {
            setLastError("生成邀请码失败：" + RelayFailure::describe(failure, credentials.relayURL));
            log().error("invite failed: ", logPublic(describeException(failure)));
        }
    }
    co_return InviteAnswer::abandoned;
}

void AgentHost::revokeInBackground(URL relayURL, RelayCredentials registration) {
    spawnTask(executor_, "host.revokeRegistration", revokeRegistration(dependencies_.api(relayURL), std::move(registration)));
}

asio::awaitable<void> AgentHost::registerNewPair(URL relayURL, std::uint64_t generation) {
    const std::optional<RelayCredentials> previous = credentials_;
    auto oldSession = relay_;
    registrar_.assignAlways("relay", relay_, nullptr);
    bumpRelayGeneration();
    if (oldSession) co_await oldSession->stop();
    if (!isPairingCurrent(generation)) co_return;

    std::optional<AgentRegisterResponse> reply;
    std::exception_ptr failure;
    try {
        auto api = dependencies_.api(relayURL);
        reply = co_await api->registerAgent();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!reply) {
        co_await pairingFailed(failure, previous, std::nullopt, relayURL, generation);
        co_return;
    }

    const auto offer = Crypto::x25519Generate();
    RelayCredentials fresh{relayURL, reply->agentId, reply->agentToken, std::nullopt, std::nullopt,
                           Base64URL::encode(offer.privateKey)};
    if (!isPairingCurrent(generation)) {
        revokeInBackground(relayURL, fresh);
        co_return;
    }
    if (services_.store) services_.store->updateAgentId(fresh.agentId);
    if (!isPairingCurrent(generation)) {
        revokeInBackground(relayURL, fresh);
        co_return;
    }
    try {
        dependencies_.credentials->save(fresh);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await pairingFailed(failure, previous, fresh, relayURL, generation);
        co_return;
    }
    registrar_.assign("pairing", pairing_, PairingOffer{PairingOffer::Kind::newPair, reply->code, reply->expiresAt});
    setCredentials(fresh);
    co_await services_.orchestration->updatePermissionInspector();
    co_await services_.orchestration->updateRemoteControlHooks();
    if (isPairingCurrent(generation) && credentials_ == fresh) {
        registrar_.assign("hasBeenClaimed", hasBeenClaimed_, false);
        clearPhones();
        startRelay(fresh);
        restartDevicePolling();
    }
}

asio::awaitable<void> AgentHost::pairingFailed(std::exception_ptr error, std::optional<RelayCredentials> previous,
                                               std::optional<RelayCredentials> registration, URL relayURL,
                                               std::uint64_t generation) {
    if (!isPairingCurrent(generation)) {
        if (registration) revokeInBackground(relayURL, *registration);
        co_return;
    }
    const auto message = describeException(error);
    try {
        std::rethrow_exception(error);
    } catch (const ProtocolIncompatibility& why) {
        setLastError(std::string(versionText(why)));
    } catch (...) {
        setLastError("配对失败：" + RelayFailure::describe(error, relayURL));
    }
    log().error("pairing failed: ", logPublic(message));
    if (services_.store) services_.store->updateAgentId(previous ? previous->agentId : std::string());
    if (isPairingCurrent(generation) && previous) startRelay(*previous);
    if (registration) revokeInBackground(relayURL, *registration);
}

// ---------------------------------------------------------------------------------------------
// Phones

void AgentHost::restartDevicePolling() {
    devicePollTask_.cancel();
    registrar_.withMutation("devicePollTask", [&] {
        devicePollTask_ = spawnTask(executor_, "host.devicePoll", pollDevicesLoop(weak_from_this(), &clock_));
        hasDevicePollTask_ = true;
    });
}

asio::awaitable<std::optional<std::string>> AgentHost::refreshDevices() {
    const auto copy = credentials_;
    if (!copy) co_return std::nullopt;
    std::optional<AgentDevicesResponse> reply;
    std::exception_ptr failure;
    try {
        auto api = dependencies_.api(copy->relayURL);
        reply = co_await api->devices(*copy);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().debug("devices poll failed: ", logPublic(describeException(failure)));
        co_return RelayFailure::describe(failure, copy->relayURL);
    }
    if (isShuttingDown_ || credentials_ != copy) co_return std::nullopt;
    auto lists = pairedDevices(*reply, usableGroupKey(copy));
    registrar_.assign("devices", devices_, std::move(lists.devices));
    registrar_.assign("pairedClients", pairedClients_, std::move(lists.clients));
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> AgentHost::removeClient(std::string clientId) {
    const auto copy = credentials_;
    // Nothing was removed in either case: say why instead of answering success.
    if (!copy) co_return std::string("这台电脑还没有配对，没有可以移除的手机");
    if (removingClientId_) co_return "正在移除另一台手机（" + *removingClientId_ + "），等它完成后再试";
    registrar_.assign("removingClientId", removingClientId_, clientId);

    std::exception_ptr failure;
    try {
        auto api = dependencies_.api(copy->relayURL);
        co_await api->removeClient(clientId, *copy);
    } catch (...) {
        failure = std::current_exception();
    }
    std::optional<std::string> answer;
    bool removed = !failure;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const RelayAPIError& error) {
            if (error.status() == 404) {
                log().info("client already removed: ", logPublic(error.status()));
                removed = true;
            } else if (error.status() == 409) {
                answer = "这是组里最后一台手机，不能单独移除。";
            } else {
                answer = "移除失败：" + RelayFailure::describe(failure, copy->relayURL);
            }
        } catch (...) {
            answer = "移除失败：" + RelayFailure::describe(failure, copy->relayURL);
        }
    }
    if (removed && !isShuttingDown_ && credentials_ == copy) {
        auto clients = pairedClients_;
        std::erase_if(clients, [&](const PairedClient& c) { return c.id == clientId; });
        auto devices = devices_;
        std::erase_if(devices, [&](const PairedDevice& d) { return d.clientId == clientId; });
        registrar_.assign("pairedClients", pairedClients_, std::move(clients));
        registrar_.assign("devices", devices_, std::move(devices));
        co_await refreshDevices();
    }
    registrar_.assign("removingClientId", removingClientId_, std::nullopt);
    co_return answer;
}

// ---------------------------------------------------------------------------------------------
// Relay session

void AgentHost::startRelay(const RelayCredentials& credentials) {
    const auto generation = bumpRelayGeneration();
    auto previous = relay_;
    std::weak_ptr<AgentHost> weakHost = weak_from_this();
    auto executor = executor_;

    RelaySessionSetup setup;
    setup.credentials = credentials;
    setup.minClientProtocol = dependencies_.minClientProtocol;
    auto store = services_.store;
    setup.snapshotProvider = [store] { return store ? store->makeSnapshot() : Snapshot{}; };
    setup.events = store;
    setup.commandHandler = weakHost;
    setup.stateObserver = [weakHost, executor, generation](RelayConnectionState state) {
        asio::post(executor, [weakHost, state, generation] {
            if (auto host = weakHost.lock()) host->relayStateChanged(state, generation);
        });
    };
    setup.pairIdObserver = [weakHost, executor, generation, credentials](std::string pairId) {
        asio::post(executor, [weakHost, pairId = std::move(pairId), generation, credentials] {
            if (auto host = weakHost.lock()) host->savePairIdHint(pairId, credentials, generation);
        });
    };
    setup.pairKeyObserver = [weakHost, executor, generation, credentials](PairKey key) {
        asio::post(executor, [weakHost, key, generation, credentials] {
            if (auto host = weakHost.lock()) host->saveGroupKey(key, credentials, generation);
        });
    };

    auto session = dependencies_.relaySession ? dependencies_.relaySession(std::move(setup)) : nullptr;
    registrar_.assignAlways("relay", relay_, session);
    spawnTask(executor_, "host.relaySwitch", switchSessions(previous, session));
}

void AgentHost::relayStateChanged(RelayConnectionState state, std::uint64_t generation) {
    if (generation != relayGeneration_) return;
    registrar_.assign("connectionState", connectionState_, state);
    log().info("relay state: ", logPublic(std::string(state.description())));

    if (state.value == RelayConnectionState::Case::revoked) {
        bumpPairingGeneration();
        registrar_.assign("isPairing", isPairing_, false);
        stopDevicePolling();
        clearPhones();
        if (!dependencies_.credentials->remove()) log().error("撤销后没能删除配对凭据文件");
        setCredentials(std::nullopt);
        spawnTask(executor_, "host.inspectionAndHooks", inspectionAndHooks(services_.orchestration));
        registrar_.assign("pairing", pairing_, std::nullopt);
        registrar_.assignAlways("relay", relay_, nullptr);
        registrar_.assign("hasBeenClaimed", hasBeenClaimed_, false);
        setLastError(std::string("配对已被撤销，请重新配对"));
        services_.orchestration->dropPhoneSessions();
        if (services_.store) services_.store->updateAgentId("");
    } else if (state.value == RelayConnectionState::Case::connected) {
        if (lastError_) setLastError(std::nullopt);
        registrar_.assign("hasBeenClaimed", hasBeenClaimed_, true);
    }
    services_.orchestration->reconcileConnectors();
}

void AgentHost::savePairIdHint(const std::string& pairId, const RelayCredentials& clientCredentials,
                               std::uint64_t generation) {
    if (isShuttingDown_ || generation != relayGeneration_ || !credentials_) return;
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
    if (isShuttingDown_ || generation != relayGeneration_ || !credentials_) return;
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
    const bool setsConnector = command.kind == Command::Kind::setConnectorEnabled;
    const auto before = connectorChoices();
    CommandResult result = co_await services_.commands->handleCommand(std::move(command));
    if (setsConnector && result.ok) {
        // The phone hears ok, and sees the switch, only once the choice is saved: a crash right
        // after it keeps it.
        ++unsavedSwitches_;
        auto failure = co_await persistConnectorChoices(before);
        if (--unsavedSwitches_ == 0 && services_.store) services_.store->publishHeldSwitches();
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
    co_await host->services_.orchestration->refreshAcpSessionLists();
    co_await host->refresh();
    host->services_.orchestration->reconcileConnectors();
}

AgentHost::ConnectorChoices AgentHost::connectorChoices() const {
    if (!services_.store) return {};
    const auto& registry = services_.store->connectors();
    return {registry.enabledFlags(), registry.acpEnabledFlags()};
}

asio::awaitable<std::optional<std::string>> AgentHost::persistConnectorChoices(ConnectorChoices before) {
    if (!services_.store || !services_.settings) co_return std::nullopt;
    auto& registry = services_.store->connectors();
    auto write = services_.settings->stageConnectorChoices(registry.enabledKinds(), registry.acpEnabledFlags());
    // Each write replaces the whole file, so its outcome tells whether all of it is stored.
    auto failure = co_await runBlocking(services_.blockingPool.get(), std::move(write));
    if (!failure) co_return std::nullopt;
    log().error("开关没能存进设置文件，已改回：", logPublic(*failure));
    const auto now = connectorChoices();
    for (const auto& [kind, enabled] : before.builtIn)
        if (auto it = now.builtIn.find(kind); it != now.builtIn.end() && it->second != enabled)
            services_.store->setConnector(kind, enabled);
    for (const auto& [id, enabled] : before.acp)
        if (auto it = now.acp.find(id); it != now.acp.end() && it->second != enabled)
            services_.store->setAcpAgent(id, enabled);
    auto undo = services_.settings->stageConnectorChoices(registry.enabledKinds(), registry.acpEnabledFlags());
    co_await runBlocking(services_.blockingPool.get(), std::move(undo));
    co_return "设置没能保存（" + *failure + "），开关没有改";
}

// ---------------------------------------------------------------------------------------------
// Daemon-facing changes

std::optional<std::string> AgentHost::unpair() {
    if (!isReady_) return notReadyAnswer();
    bumpPairingGeneration();
    registrar_.assign("isPairing", isPairing_, false);
    const auto oldCredentials = credentials_;
    auto oldSession = relay_;

    services_.orchestration->stopCodexConnector();
    services_.orchestration->stopClaudeConnector();
    services_.orchestration->dropPhoneSessions();

    std::shared_ptr<HostRelayAPI> api;
    if (oldCredentials && dependencies_.api) api = dependencies_.api(oldCredentials->relayURL);
    spawnTask(executor_, "host.unpairRelay", stopAndRevoke(oldSession, api, oldCredentials));

    registrar_.assignAlways("relay", relay_, nullptr);
    bumpRelayGeneration();
    stopDevicePolling();
    clearPhones();

    // A file that stays behind would bring the pairing back at the next start.
    std::optional<std::string> failure;
    if (!dependencies_.credentials->remove()) {
        failure = "配对凭据文件没能删除，下次启动时配对会回来；修好权限后再解除一次配对。";
        log().error("解除配对时没能删除配对凭据文件");
    }
    setCredentials(std::nullopt);
    spawnTask(executor_, "host.inspectionAndHooks", inspectionAndHooks(services_.orchestration));
    if (services_.store) services_.store->updateAgentId("");

    registrar_.assign("pairing", pairing_, std::nullopt);
    registrar_.assign("hasBeenClaimed", hasBeenClaimed_, false);
    registrar_.assign("connectionState", connectionState_, RelayConnectionState{});
    setLastError(failure);

    services_.orchestration->reconcileSessionConnectors();
    services_.orchestration->reconcileConnectors();
    return failure;
}

std::optional<std::string> AgentHost::setRelay(const URL& url) {
    if (!isReady_) return notReadyAnswer();
    std::optional<std::string> failure;
    const auto current = relayURL();
    if (!(current && *current == url) && (credentials_ || isPairing_)) failure = unpair();
    services_.settings->setRelayURLString(url.text);
    services_.settings->save();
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
    const auto before = connectorChoices();
    services_.store->setAcpAgent(agentId, enabled);
    auto failure = co_await persistConnectorChoices(before);
    co_await services_.orchestration->refreshAcpSessionLists();
    co_await refresh();
    co_return failure;
}

asio::awaitable<std::optional<std::string>> AgentHost::setConnectorEnabled(ConnectorKind kind, bool enabled) {
    if (!isReady_ || isShuttingDown_) co_return notReadyAnswer();
    const auto before = connectorChoices();
    services_.store->setConnector(kind, enabled);
    auto failure = co_await persistConnectorChoices(before);
    co_await refresh();
    services_.orchestration->reconcileConnectors();
    co_return failure;
}

// ---------------------------------------------------------------------------------------------
// Services

asio::awaitable<ArtifactUploadResponse> AgentHost::uploadPermissionScreenshot(RelayCredentials credentials,
                                                                              std::string name, Bytes data) {
    UncachedURLSession::Configuration configuration;
    configuration.resourceTimeout = std::chrono::seconds(3);
    configuration.connectTimeout = std::chrono::seconds(3);
    // One session per upload, finished before returning either way.
    auto session = std::make_unique<UncachedURLSession>(configuration);
    RelayAPI api(credentials.relayURL, *session);
    co_return co_await api.uploadArtifact(std::move(data), std::move(name), credentials);
}

std::function<std::optional<AgentToolsConfiguration>()> AgentHost::toolsConfigurationGetter() const {
    return [box = toolsConfiguration_] { return box->get(); };
}

std::function<std::string()> AgentHost::codexHomeGetter() const {
    return [box = codexHome_] { return box->get(); };
}

asio::awaitable<void> AgentHost::endAllTerminals() {
    co_await services_.orchestration->closeAllTerminals();
    refreshTerminalCount();
}

void AgentHost::refreshTerminalCount() {
    setTerminalSessionCount(services_.orchestration->liveTerminalCount().value_or(0));
}

asio::awaitable<void> AgentHost::connectorHealthChanged(ConnectorKind kind, ConnectorInfo::Status status,
                                                        std::optional<std::string> lastError) {
    if (!services_.store) co_return;
    if (!services_.store->connectors().updateHealth(status, std::move(lastError), kind)) co_return;
    co_await refresh();
    services_.store->publishSnapshot();
}

std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)> AgentHost::healthCallback(
    ConnectorKind kind) {
    return [executor = executor_, weakHost = weak_from_this(), kind](ConnectorInfo::Status status,
                                                                     std::optional<std::string> lastError) {
        return reportHealth(executor, weakHost, kind, status, std::move(lastError));
    };
}

std::function<asio::awaitable<std::optional<RelayCredentials>>()> AgentHost::credentialsProvider() {
    return [executor = executor_, weakHost = weak_from_this()] { return currentCredentials(executor, weakHost); };
}

asio::awaitable<void> AgentHost::rescanConnectors() {
    if (!isReady_ || !services_.store) co_return;
    co_await services_.orchestration->refreshProbes();
    if (!isReady_) co_return;
    services_.orchestration->reconcileConnectors();
    co_await refresh();
    services_.store->publishSnapshot();
}

void AgentHost::codexHomeChanged() {
    if (!isReady_) return;
    std::string home = PlatformPath::expandingTilde(services_.settings->codexHomePath());
    // The same home again must not restart a Codex that may be in the middle of a turn.
    const bool moved = codexHome_->get() != home;
    codexHome_->set(std::move(home));
    spawnTask(executor_, "host.codexHomeRefresh", agentsFollowUp(weak_from_this(), moved));
}

void AgentHost::setClaudeHooksInstalled(bool install) {
    if (!isReady_) return;
    const std::string home = ClaudePaths::defaultClaudeHome();
    const std::string support = LocalHookServer::defaultSupportDirectory().string();
    try {
        if (install)
            ClaudeHookInstaller::install(home, support);
        else
            ClaudeHookInstaller::uninstall(home, support);
        if (lastError_) setLastError(std::nullopt);
    } catch (const std::exception& error) {
        log().error("claude hooks ", logPublic(install ? "install" : "uninstall"), " failed: ", logPrivate(error.what()));
        setLastError(std::string(install ? "安装 Claude hooks 失败：" : "卸载 Claude hooks 失败：") + error.what());
    }
    spawnTask(executor_, "host.claudeHooksRefresh", agentsFollowUp(weak_from_this(), false));
}

asio::awaitable<void> AgentHost::agentsFollowUp(std::weak_ptr<AgentHost> weakHost, bool codexHomeMoved) {
    auto host = weakHost.lock();
    if (!host) co_return;
    co_await host->rescanConnectors();
    if (codexHomeMoved) host->services_.orchestration->codexHomeChanged();
    host->services_.orchestration->recheckAgentConnectors();
}

}  // namespace wendro
