#include "WendroAgentCore/Host/HostPairing.hpp"

#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"
#include "WendroAgentCore/Relay/RelayFailure.hpp"

#include <exception>

namespace wendro {

using namespace hosting;

namespace {

asio::awaitable<void> revokeRegistration(std::shared_ptr<HostRelayAPI> api, RelayCredentials registration) {
    try {
        co_await api->revokePair(registration);
    } catch (const std::exception&) {
    }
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

asio::awaitable<void> inspectionAndHooks(std::shared_ptr<HostOrchestration> orchestration) {
    co_await orchestration->updatePermissionInspector();
    co_await orchestration->updateRemoteControlHooks();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pairing

bool HostPairing::isPairingCurrent(std::uint64_t generation) const {
    return lifecycle_->isReady() && !lifecycle_->isShuttingDown() && generation_ == generation;
}

void HostPairing::cancel() {
    bumpGeneration();
    setPairing(false);
}

asio::awaitable<void> HostPairing::beginPairing() {
    if (!lifecycle_->isReady() || isPairing_) co_return;
    setPairing(true);
    const auto generation = bumpGeneration();

    // Only an http(s) relay with a host may enter new credentials.
    auto environment = RelayEnvironment::parseRelayURL(UnicodeText::trimmed(context_->settings->relayURLString()));
    if (!environment) {
        lifecycle_->setLastError(std::string("Relay 地址无效"));
        if (isPairingCurrent(generation)) {
            setPairing(false);
            context_->orchestration->reconcileConnectors();
        }
        co_return;
    }
    const URL relayURL = environment->baseURL();
    lifecycle_->setLastError(std::nullopt);

    if (const auto credentials = relayLink_->credentials()) {
        const auto answer = co_await requestInvite(*credentials, generation);
        if (answer == InviteAnswer::registerAnew && isPairingCurrent(generation)) {
            co_await registerNewPair(relayURL, generation);
        }
    } else if (isPairingCurrent(generation)) {
        co_await registerNewPair(relayURL, generation);
    }
    if (isPairingCurrent(generation)) {
        setPairing(false);
        context_->orchestration->reconcileConnectors();
    }
}

asio::awaitable<HostPairing::InviteAnswer> HostPairing::requestInvite(RelayCredentials credentials, std::uint64_t generation) {
    if (!usableGroupKey(credentials)) {
        log().info("本机没有组密钥（3.0 之前的配对），重新登记");
        co_return InviteAnswer::registerAnew;
    }
    std::exception_ptr failure;
    std::optional<AgentInviteResponse> reply;
    try {
        auto api = context_->api(credentials.relayURL);
        reply = co_await api->invite(credentials);
    } catch (...) {
        failure = std::current_exception();
    }
    if (reply) {
        if (!isPairingCurrent(generation)) co_return InviteAnswer::abandoned;
        setOffer(PairingOffer{PairingOffer::Kind::joinExisting, reply->code, reply->expiresAt});
        relayLink_->setClaimed(true);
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
            lifecycle_->setLastError("生成邀请码失败：" + RelayFailure::describe(failure, credentials.relayURL));
            log().error("invite failed: ", logPublic(std::string(error.what())));
        }
    } catch (const ProtocolIncompatibility& why) {
        if (current) lifecycle_->setLastError(std::string(versionText(why)));
    } catch (...) {
        if (current) {
            lifecycle_->setLastError("生成邀请码失败：" + RelayFailure::describe(failure, credentials.relayURL));
            log().error("invite failed: ", logPublic(describeException(failure)));
        }
    }
    co_return InviteAnswer::abandoned;
}

void HostPairing::revokeInBackground(URL relayURL, RelayCredentials registration) {
    spawnTask(context_->executor, "host.revokeRegistration",
              revokeRegistration(context_->api(relayURL), std::move(registration)));
}

asio::awaitable<void> HostPairing::registerNewPair(URL relayURL, std::uint64_t generation) {
    const std::optional<RelayCredentials> previous = relayLink_->credentials();
    auto oldSession = relayLink_->session();
    relayLink_->setSession(nullptr);
    relayLink_->bumpGeneration();
    if (oldSession) co_await oldSession->stop();
    if (!isPairingCurrent(generation)) co_return;

    std::optional<AgentRegisterResponse> reply;
    std::exception_ptr failure;
    try {
        auto api = context_->api(relayURL);
        reply = co_await api->registerAgent();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!reply) {
        co_await pairingFailed(failure, previous, std::nullopt, relayURL, generation);
        co_return;
    }

    const auto offer = Crypto::x25519Generate();
    RelayCredentials fresh{relayURL,     reply->agentId, reply->agentToken,
                           std::nullopt, std::nullopt,   Base64URL::encode(offer.privateKey)};
    if (!isPairingCurrent(generation)) {
        revokeInBackground(relayURL, fresh);
        co_return;
    }
    if (context_->store) context_->store->updateAgentId(fresh.agentId);
    if (!isPairingCurrent(generation)) {
        revokeInBackground(relayURL, fresh);
        co_return;
    }
    try {
        context_->credentials->save(fresh);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await pairingFailed(failure, previous, fresh, relayURL, generation);
        co_return;
    }
    setOffer(PairingOffer{PairingOffer::Kind::newPair, reply->code, reply->expiresAt});
    relayLink_->setCredentials(fresh);
    co_await context_->orchestration->updatePermissionInspector();
    co_await context_->orchestration->updateRemoteControlHooks();
    if (isPairingCurrent(generation) && relayLink_->credentials() == fresh) {
        relayLink_->setClaimed(false);
        phones_->clear();
        relayLink_->startRelay(fresh);
        phones_->restartPolling();
    }
}

asio::awaitable<void> HostPairing::pairingFailed(std::exception_ptr error, std::optional<RelayCredentials> previous,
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
        lifecycle_->setLastError(std::string(versionText(why)));
    } catch (...) {
        lifecycle_->setLastError("配对失败：" + RelayFailure::describe(error, relayURL));
    }
    log().error("pairing failed: ", logPublic(message));
    if (context_->store) context_->store->updateAgentId(previous ? previous->agentId : std::string());
    if (isPairingCurrent(generation) && previous) relayLink_->startRelay(*previous);
    if (registration) revokeInBackground(relayURL, *registration);
}

std::string HostPairing::pairingLink(const PairingOffer& offer) const {
    const auto& current = relayLink_->credentials();
    std::string link = "wendro://pair?relay=";
    link += URL::percentEncoded(current ? current->relayURL.text : context_->settings->relayURLString(), URL::queryValueKept);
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

// ---------------------------------------------------------------------------------------------
// The end of a pairing

void HostPairing::pairingRevoked() {
    cancel();
    phones_->stopPolling();
    phones_->clear();
    if (!context_->credentials->remove()) log().error("撤销后没能删除配对凭据文件");
    relayLink_->setCredentials(std::nullopt);
    spawnTask(context_->executor, "host.inspectionAndHooks", inspectionAndHooks(context_->orchestration));
    setOffer(std::nullopt);
    relayLink_->setSession(nullptr);
    relayLink_->setClaimed(false);
    lifecycle_->setLastError(std::string("配对已被撤销，请重新配对"));
    context_->orchestration->dropPhoneSessions();
    if (context_->store) context_->store->updateAgentId("");
}

// ---------------------------------------------------------------------------------------------
// Daemon-facing changes

std::optional<std::string> HostPairing::unpair() {
    if (!lifecycle_->isReady()) return lifecycle_->notReadyAnswer();
    cancel();
    const auto oldCredentials = relayLink_->credentials();
    auto oldSession = relayLink_->session();

    context_->orchestration->stopGatedConnectors();
    context_->orchestration->dropPhoneSessions();

    std::shared_ptr<HostRelayAPI> api;
    if (oldCredentials && context_->api) api = context_->api(oldCredentials->relayURL);
    spawnTask(context_->executor, "host.unpairRelay", stopAndRevoke(oldSession, api, oldCredentials));

    relayLink_->setSession(nullptr);
    relayLink_->bumpGeneration();
    phones_->stopPolling();
    phones_->clear();

    // A file that stays behind would bring the pairing back at the next start.
    std::optional<std::string> failure;
    if (!context_->credentials->remove()) {
        failure = "配对凭据文件没能删除，下次启动时配对会回来；修好权限后再解除一次配对。";
        log().error("解除配对时没能删除配对凭据文件");
    }
    relayLink_->setCredentials(std::nullopt);
    spawnTask(context_->executor, "host.inspectionAndHooks", inspectionAndHooks(context_->orchestration));
    if (context_->store) context_->store->updateAgentId("");

    setOffer(std::nullopt);
    relayLink_->setClaimed(false);
    relayLink_->setState(RelayConnectionState{});
    lifecycle_->setLastError(failure);

    context_->orchestration->reconcileSessionConnectors();
    context_->orchestration->reconcileConnectors();
    return failure;
}

std::optional<std::string> HostPairing::setRelay(const URL& url) {
    if (!lifecycle_->isReady()) return lifecycle_->notReadyAnswer();
    std::optional<std::string> failure;
    const auto current = relayLink_->relayURL();
    const bool moved = !(current && *current == url);
    if (moved && (relayLink_->credentials() || isPairing_)) failure = unpair();
    context_->settings->setRelayURLString(url.text);
    context_->settings->save();
    // What went wrong with the old relay says nothing about the new one.
    if (moved && !failure) lifecycle_->setLastError(std::nullopt);
    return failure;
}

}  // namespace wendro
