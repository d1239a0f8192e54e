#include "WendroAgentCore/Host/AgentHost.hpp"

#include "WendroAgentCore/Host/AgentHostPieces.hpp"

#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"
#include "WendroAgentCore/Relay/RelayFailure.hpp"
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

asio::awaitable<void> revokeRegistration(std::shared_ptr<HostRelayAPI> api, RelayCredentials registration) {
    try {
        co_await api->revokePair(registration);
    } catch (const std::exception&) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pairing

bool AgentHost::isPairingCurrent(std::uint64_t generation) const {
    return isReady_ && !isShuttingDown_ && pairingState_.generation() == generation;
}

asio::awaitable<void> AgentHost::beginPairing() {
    if (!isReady_ || pairingState_.isPairing()) co_return;
    pairingState_.setPairing(true, registrar_);
    const auto generation = pairingState_.bumpGeneration(registrar_);

    // Only an http(s) relay with a host may enter new credentials.
    auto environment = RelayEnvironment::parseRelayURL(UnicodeText::trimmed(services_.settings->relayURLString()));
    if (!environment) {
        setLastError(std::string("Relay 地址无效"));
        if (isPairingCurrent(generation)) {
            pairingState_.setPairing(false, registrar_);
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
        pairingState_.setPairing(false, registrar_);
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
        pairingState_.setOffer(PairingOffer{PairingOffer::Kind::joinExisting, reply->code, reply->expiresAt}, registrar_);
        relayLink_.setClaimed(true, registrar_);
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
    auto oldSession = relayLink_.session();
    relayLink_.setSession(nullptr, registrar_);
    relayLink_.bumpGeneration(registrar_);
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
    pairingState_.setOffer(PairingOffer{PairingOffer::Kind::newPair, reply->code, reply->expiresAt}, registrar_);
    setCredentials(fresh);
    co_await services_.orchestration->updatePermissionInspector();
    co_await services_.orchestration->updateRemoteControlHooks();
    if (isPairingCurrent(generation) && credentials_ == fresh) {
        relayLink_.setClaimed(false, registrar_);
        phones_.clear(registrar_);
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

}  // namespace wendro
