#pragma once

// The host's identity towards the relay and the state of its pairing.

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/URL.hpp"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct RelayCredentials {
    URL relayURL;
    std::string agentId;
    std::string agentToken;  // secret
    std::optional<std::string> pairId{};
    std::optional<std::string> pairKey{};   // Base64URL of the 32-byte group key
    std::optional<std::string> offerKey{};  // Base64URL of a pending offer's X25519 private key

    friend bool operator==(const RelayCredentials&, const RelayCredentials&) = default;
    void toJSON(Encoder& e) const;
    // Refuses a "relayURL" that is not a URL.
    static RelayCredentials fromJSON(const Decoder& d);

    // Authorization, X-Agent-Id, the protocol version and, with a usable pair id, X-Pair-Hint.
    std::map<std::string, std::string> authHeaders() const;

    // What a relay's ids look like: 1 to 128 visible ASCII characters (no blank, no control). A
    // pair id of any other form is never taken from a relay, stored or sent back as a header.
    static constexpr std::size_t maxPairIdLength = 128;
    static bool isUsablePairId(std::string_view id);
    // <relayURL>/agent/ws with ws for http and wss otherwise; none for a URL without a host.
    std::optional<URL> relaySessionURL() const;

    std::optional<Crypto::Key32> pairKeyBytes() const;
    std::optional<Crypto::Key32> offerPrivateKey() const;
    RelayCredentials withNewOfferKey() const;
    RelayCredentials adoptingPairKey(const Crypto::Key32& key) const;
};

// `base` with each component appended as one path component ("/" put in where none is; the
// existing path stays in front). Components are inserted as they are.
URL appendingPathComponents(const URL& base, std::initializer_list<std::string_view> components);
// The same URL with another scheme; none when it does not parse back.
std::optional<URL> replacingScheme(const URL& url, std::string_view scheme);

}  // namespace wendro
