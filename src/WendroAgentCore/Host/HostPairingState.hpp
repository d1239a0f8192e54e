#pragma once

// The pairing as the host shows it: the offer the phone scans, whether a pairing is under way,
// and the generation that a pairing's late steps check before they apply. Each value is an
// observable property of the host, announced through its registrar under its own name.

#include <cstdint>
#include <optional>

#include "WendroAgentCore/Host/ObservationRegistrar.hpp"
#include "WendroAgentCore/Relay/PairingOffer.hpp"

namespace wendro {

class HostPairingState {
public:
    const std::optional<PairingOffer>& offer() const { return offer_; }
    bool isPairing() const { return isPairing_; }
    std::uint64_t generation() const { return generation_; }

    void setOffer(std::optional<PairingOffer> offer, ObservationRegistrar& registrar) {
        registrar.assign("pairing", offer_, std::move(offer));
    }
    void setPairing(bool pairing, ObservationRegistrar& registrar) { registrar.assign("isPairing", isPairing_, pairing); }
    // A pairing under way from before no longer applies its steps.
    std::uint64_t bumpGeneration(ObservationRegistrar& registrar) {
        registrar.withMutation("pairingGeneration", [&] { ++generation_; });
        return generation_;
    }
    // Ends any pairing under way: a new generation, then no longer pairing.
    void cancel(ObservationRegistrar& registrar) {
        bumpGeneration(registrar);
        setPairing(false, registrar);
    }

private:
    std::optional<PairingOffer> offer_;
    bool isPairing_ = false;
    std::uint64_t generation_ = 0;
};

}  // namespace wendro
