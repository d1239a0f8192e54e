#pragma once

// The host's link to the relay: the credentials it is paired under, the session in use, the
// generation that the session's reports carry (a report of an older session is dropped), the
// connection state it last reported and whether a phone has claimed the pairing; and the
// session's life: starting one under the credentials and what its reports change. Main context
// only; what needs it from elsewhere holds it weakly.

#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Relay/PairingOffer.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

struct HostContext;

// Ends the pairing here once the relay reports it revoked.
class RelayRevocationListener {
public:
    virtual void pairingRevoked() = 0;

protected:
    ~RelayRevocationListener() = default;
};

class HostRelayLink : public std::enable_shared_from_this<HostRelayLink> {
public:
    struct Relay {
        // A new relay session for the given setup.
        HostRelaySessionFactory session;
        // The lowest phone protocol this host accepts, told to the relay.
        std::optional<std::string> minClientProtocol;
    };

    HostRelayLink(std::shared_ptr<HostContext> context, std::shared_ptr<HostLifecycle> lifecycle, Relay relay)
        : context_(std::move(context)), lifecycle_(std::move(lifecycle)), relay_(std::move(relay)) {}
    // Held weakly: the pairing holds the link.
    void setRevocationListener(std::weak_ptr<RelayRevocationListener> listener) { revocation_ = std::move(listener); }

    const std::optional<RelayCredentials>& credentials() const { return credentials_; }
    // Every assignment, also of an equal value, brings the workspace's sealing key in line.
    void setCredentials(std::optional<RelayCredentials> credentials);
    bool isPaired() const { return credentials_.has_value(); }
    // PairKey.fingerprint of a usable group key.
    std::optional<std::string> keyFingerprint() const;
    PairingStage pairingStage() const;
    // The credentials' relay, else the settings' relay text trimmed and parsed.
    std::optional<URL> relayURL() const;
    // For services that call the relay: the current credentials, none once the link is gone.
    std::function<asio::awaitable<std::optional<RelayCredentials>>()> credentialsProvider();

    const std::shared_ptr<HostRelaySession>& session() const { return session_; }
    // Announced also when it is the same session (or none again).
    void setSession(std::shared_ptr<HostRelaySession> session) {
        session_ = std::move(session);
        changes_.notify();
    }
    // At the host's stop: the session hears that the computer is quitting, and is kept so that a
    // stop running out of time can end it at once, also after it left session().
    void quitSession() {
        quitting_ = session_;
        if (quitting_) quitting_->quit();
    }
    void endQuittingSessionNow() {
        if (quitting_) quitting_->endNow();
    }
    std::uint64_t generation() const { return generation_; }
    // The reports of the sessions before no longer apply.
    std::uint64_t bumpGeneration() {
        ++generation_;
        changes_.notify();
        return generation_;
    }
    const RelayConnectionState& state() const { return state_; }
    void setState(RelayConnectionState state) { changes_.assign(state_, std::move(state)); }
    bool hasBeenClaimed() const { return hasBeenClaimed_; }
    void setClaimed(bool claimed) { changes_.assign(hasBeenClaimed_, claimed); }

    // A new session under `credentials`, started once the one before has stopped.
    void startRelay(const RelayCredentials& credentials);
    // What a session reports, carried onto the main context by HostRelayReports; a report of
    // another generation than the link's is dropped.
    void relayStateChanged(RelayConnectionState state, std::uint64_t generation);
    void savePairIdHint(const std::string& pairId, const RelayCredentials& clientCredentials, std::uint64_t generation);
    void saveGroupKey(const PairKey& key, const RelayCredentials& clientCredentials, std::uint64_t generation);

    ChangeSignal& changes() { return changes_; }

private:
    // Whether a report of the session of `generation` under `clientCredentials` may still change
    // the credentials: not at shutdown, and only while they are the same agent's.
    bool reportStillApplies(const RelayCredentials& clientCredentials, std::uint64_t generation) const;

    std::shared_ptr<HostContext> context_;
    std::shared_ptr<HostLifecycle> lifecycle_;
    Relay relay_;
    std::weak_ptr<RelayRevocationListener> revocation_;
    std::optional<RelayCredentials> credentials_;
    RelayConnectionState state_;
    bool hasBeenClaimed_ = false;
    std::uint64_t generation_ = 0;
    std::shared_ptr<HostRelaySession> session_;
    std::shared_ptr<HostRelaySession> quitting_;
    ChangeSignal changes_;
};

}  // namespace wendro
