#include "WendroAgentCore/Host/HostRelayLink.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"
#include "WendroAgentCore/Host/HostRelayReports.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace wendro {

using namespace hosting;

namespace {

asio::awaitable<std::optional<RelayCredentials>> currentCredentials(asio::any_io_executor executor,
                                                                    std::weak_ptr<HostRelayLink> weakLink) {
    co_await asio::post(executor, asio::use_awaitable);
    auto link = weakLink.lock();
    if (!link) co_return std::nullopt;
    co_return link->credentials();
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

void HostRelayLink::setCredentials(std::optional<RelayCredentials> credentials) {
    changes_.assign(credentials_, std::move(credentials));
    context_->orchestration->setRemoteControlKey(credentials_ ? std::optional(credentials_->agentId) : std::nullopt,
                                                 usableGroupKey(credentials_));
}

std::optional<std::string> HostRelayLink::keyFingerprint() const {
    auto key = usableGroupKey(credentials_);
    if (!key) return std::nullopt;
    return key->fingerprint();
}

PairingStage HostRelayLink::pairingStage() const {
    if (!credentials_) return PairingStage::idle;
    return hasBeenClaimed_ ? PairingStage::claimed : PairingStage::awaitingClaim;
}

std::optional<URL> HostRelayLink::relayURL() const {
    if (credentials_) return credentials_->relayURL;
    return URL::parse(UnicodeText::trimmed(context_->settings->relayURLString()));
}

std::function<asio::awaitable<std::optional<RelayCredentials>>()> HostRelayLink::credentialsProvider() {
    return [executor = context_->executor, weakLink = weak_from_this()] { return currentCredentials(executor, weakLink); };
}

void HostRelayLink::startRelay(const RelayCredentials& credentials) {
    const auto generation = bumpGeneration();
    auto previous = session_;

    RelaySessionSetup setup;
    setup.credentials = credentials;
    setup.minClientProtocol = relay_.minClientProtocol;
    setup.snapshots = context_->store;
    setup.events = context_->store;
    setup.commandHandler = context_->phoneCommands;
    setup.observer = std::make_unique<HostRelayReports>(weak_from_this(), context_->executor, generation, credentials);

    auto session = relay_.session ? relay_.session(std::move(setup)) : nullptr;
    setSession(session);
    spawnTask(context_->executor, "host.relaySwitch", switchSessions(previous, session));
}

void HostRelayLink::relayStateChanged(RelayConnectionState state, std::uint64_t generation) {
    if (generation != generation_) return;
    setState(state);
    log().info("relay state: ", logPublic(std::string(state.description())));

    if (state.value == RelayConnectionState::Case::revoked) {
        if (auto listener = revocation_.lock()) listener->pairingRevoked();
    } else if (state.value == RelayConnectionState::Case::connected) {
        if (lifecycle_->lastError()) lifecycle_->setLastError(std::nullopt);
        setClaimed(true);
    }
    context_->orchestration->reconcileConnectors();
}

bool HostRelayLink::reportStillApplies(const RelayCredentials& clientCredentials, std::uint64_t generation) const {
    if (lifecycle_->isShuttingDown() || generation != generation_ || !credentials_) return false;
    return credentials_->agentId == clientCredentials.agentId && credentials_->agentToken == clientCredentials.agentToken;
}

void HostRelayLink::savePairIdHint(const std::string& pairId, const RelayCredentials& clientCredentials,
                                   std::uint64_t generation) {
    if (!reportStillApplies(clientCredentials, generation)) return;
    if (credentials_->pairId == pairId || !RelayCredentials::isUsablePairId(pairId)) return;
    auto updated = *credentials_;
    updated.pairId = pairId;
    setCredentials(updated);
    try {
        context_->credentials->save(updated);
    } catch (const std::exception& error) {
        log().error("保存 pairId 路由提示失败：", logPublic(std::string(error.what())));
    }
}

void HostRelayLink::saveGroupKey(const PairKey& key, const RelayCredentials& clientCredentials, std::uint64_t generation) {
    if (!reportStillApplies(clientCredentials, generation)) return;
    if (auto known = usableGroupKey(credentials_); known && *known == key) return;
    auto updated = *credentials_;
    updated.pairKey = key.toBase64URL();
    updated.offerKey.reset();
    setCredentials(updated);
    spawnTask(context_->executor, "host.remoteControlHooks", remoteControlHooks(context_->orchestration));
    try {
        context_->credentials->save(updated);
    } catch (const std::exception& error) {
        // On Linux the credentials live in a private file, not in a keychain, so the text names the file.
        lifecycle_->setLastError(std::string("组密钥没能存进凭据文件，重启后需要重新配对"));
        log().error("保存组密钥失败：", logPublic(std::string(error.what())));
    }
}

}  // namespace wendro
