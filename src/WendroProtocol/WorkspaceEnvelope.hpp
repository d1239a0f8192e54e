#pragma once

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// The plaintext of a sealed workspace request: the body's own keys with the path "p", the
// stamp "t" and, with a channel, "c" beside them.
struct WorkspaceEnvelope {
    static constexpr std::size_t channelByteCount = 16;

    // Throws the payload's EncodingError, a DecodingError when it is not a JSON object or
    // array, SealingError::malformed for an array, and SealingError::mismatch when the body
    // already uses a reserved key.
    template <class T>
    static std::string requestBody(const T& payload, std::string_view path, std::int64_t stamp,
                                   std::optional<std::string_view> channel = std::nullopt) {
        return requestBodyFromJSON(ProtocolJSON::encode(payload), path, stamp, channel);
    }
    static std::string requestBodyFromJSON(std::string_view payloadJSON, std::string_view path, std::int64_t stamp,
                                           std::optional<std::string_view> channel);
    // The body a sealed request or reply travels in: {"sealed":"…"}.
    static std::string sealedBody(const Sealed& sealed);
};

}  // namespace wendro
