#pragma once

// The host's relay identity and pairing state. The relay client owns the full record (its
// headers, its WebSocket URL and its file coding); the host core needs the fields and equality.

#include "WendroProtocol/URL.hpp"

#include <optional>
#include <string>

namespace wendro {

struct RelayCredentials {
    URL relayURL;
    std::string agentId;
    std::string agentToken;
    std::optional<std::string> pairId{};
    std::optional<std::string> pairKey{};   // Base64URL of the 32-byte group key
    std::optional<std::string> offerKey{};  // Base64URL of a pending offer's X25519 private key

    friend bool operator==(const RelayCredentials&, const RelayCredentials&) = default;
};

}  // namespace wendro
