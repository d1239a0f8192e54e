#pragma once

// The host's link to the relay: the session in use, the generation that the session's reports
// carry (a report of an older session is dropped), the connection state it last reported and
// whether a phone has claimed the pairing. Each value is an observable property of the host,
// announced through its registrar under its own name.

#include <cstdint>
#include <memory>

#include "WendroAgentCore/Host/ObservationRegistrar.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"

namespace wendro {

class HostRelayLink {
public:
    const std::shared_ptr<HostRelaySession>& session() const { return session_; }
    std::uint64_t generation() const { return generation_; }
    const RelayConnectionState& state() const { return state_; }
    bool hasBeenClaimed() const { return hasBeenClaimed_; }

    // Announced also when it is the same session (or none again).
    void setSession(std::shared_ptr<HostRelaySession> session, ObservationRegistrar& registrar) {
        registrar.assignAlways("relay", session_, std::move(session));
    }
    // The reports of the sessions before no longer apply.
    std::uint64_t bumpGeneration(ObservationRegistrar& registrar) {
        registrar.withMutation("relayGeneration", [&] { ++generation_; });
        return generation_;
    }
    void setState(RelayConnectionState state, ObservationRegistrar& registrar) {
        registrar.assign("connectionState", state_, std::move(state));
    }
    void setClaimed(bool claimed, ObservationRegistrar& registrar) {
        registrar.assign("hasBeenClaimed", hasBeenClaimed_, claimed);
    }

private:
    RelayConnectionState state_;
    bool hasBeenClaimed_ = false;
    std::uint64_t generation_ = 0;
    std::shared_ptr<HostRelaySession> session_;
};

}  // namespace wendro
