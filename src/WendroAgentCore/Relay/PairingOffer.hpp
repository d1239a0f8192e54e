#pragma once

// The pairing code offered to a phone, and the pairing stage the daemon shows.

#include <string>

namespace wendro {

struct PairingOffer {
    enum class Kind { newPair, joinExisting };

    Kind kind = Kind::newPair;
    std::string code;
    std::string expiresAt;  // the relay's text, unparsed

    friend bool operator==(const PairingOffer&, const PairingOffer&) = default;
};

enum class PairingStage { idle, awaitingClaim, claimed };

}  // namespace wendro
