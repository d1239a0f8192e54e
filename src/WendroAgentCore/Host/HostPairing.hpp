#pragma once

// Pairing with phones through the relay: the offer the phone scans, whether a pairing is under
// way and the generation that a pairing's late steps check before they apply, and the end of a
// pairing (unpaired here, revoked at the relay, or moved to another relay). Main context only.

#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Host/HostPhones.hpp"
#include "WendroAgentCore/Host/HostRelayLink.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Relay/PairingOffer.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

struct HostContext;

class HostPairing final : public RelayRevocationListener {
public:
    HostPairing(std::shared_ptr<HostContext> context, std::shared_ptr<HostLifecycle> lifecycle,
                std::shared_ptr<HostRelayLink> relayLink, std::shared_ptr<HostPhones> phones)
        : context_(std::move(context)), lifecycle_(std::move(lifecycle)), relayLink_(std::move(relayLink)),
          phones_(std::move(phones)) {}

    const std::optional<PairingOffer>& offer() const { return offer_; }
    bool isPairing() const { return isPairing_; }
    std::uint64_t generation() const { return generation_; }
    bool isPairingCurrent(std::uint64_t generation) const;
    asio::awaitable<void> beginPairing();
    // Ends any pairing under way: a new generation, then no longer pairing.
    void cancel();
    // The link the phone reads from the QR code; empty when none can be formed. It carries the
    // group key for joinExisting offers: never log it.
    std::string pairingLink(const PairingOffer& offer) const;

    // The relay revoked the pairing: it is forgotten here too.
    void pairingRevoked() override;

    // Daemon-facing; each answers none on success, else the text to show.
    std::optional<std::string> unpair();
    std::optional<std::string> setRelay(const URL& url);

    ChangeSignal& changes() { return changes_; }

private:
    void setOffer(std::optional<PairingOffer> offer) { changes_.assign(offer_, std::move(offer)); }
    void setPairing(bool pairing) { changes_.assign(isPairing_, pairing); }
    // A pairing under way from before no longer applies its steps.
    std::uint64_t bumpGeneration() {
        ++generation_;
        changes_.notify();
        return generation_;
    }

    enum class InviteAnswer { registerAnew, done, abandoned };
    asio::awaitable<InviteAnswer> requestInvite(RelayCredentials credentials, std::uint64_t generation);
    asio::awaitable<void> registerNewPair(URL relayURL, std::uint64_t generation);
    asio::awaitable<void> pairingFailed(std::exception_ptr error, std::optional<RelayCredentials> previous,
                                        std::optional<RelayCredentials> registration, URL relayURL, std::uint64_t generation);
    void revokeInBackground(URL relayURL, RelayCredentials registration);

    std::shared_ptr<HostContext> context_;
    std::shared_ptr<HostLifecycle> lifecycle_;
    std::shared_ptr<HostRelayLink> relayLink_;
    std::shared_ptr<HostPhones> phones_;
    std::optional<PairingOffer> offer_;
    bool isPairing_ = false;
    std::uint64_t generation_ = 0;
    ChangeSignal changes_;
};

}  // namespace wendro
