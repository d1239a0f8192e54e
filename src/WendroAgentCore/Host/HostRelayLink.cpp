#include "WendroAgentCore/Host/HostRelayLink.hpp"

#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace wendro
