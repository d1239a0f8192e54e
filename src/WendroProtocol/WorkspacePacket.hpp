#pragma once

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wendro {

class Sealer;

// The packet stream of a workspace read: each packet (kind byte, body) is sealed on its own
// and framed with a 4-byte big-endian length.
struct WorkspacePacket {
    enum class Kind : std::uint8_t { header = 0, data = 1, end = 2 };
    static std::optional<Kind> kindFromRaw(std::uint8_t raw);

    static constexpr std::size_t dataChunkBytes = 262'144;
    static constexpr std::size_t maxFrameBytes = 1'048'576;
    // A framed sealed packet: the 4-byte length, the envelope's version byte and nonce, then the
    // kind byte and the body (both sealed), then the tag.
    static constexpr std::size_t framedBodyOffset = 4 + 1 + Crypto::gcmNonceBytes + 1;
    static constexpr std::size_t framedOverhead = framedBodyOffset + Crypto::gcmTagBytes;

    static Bytes encode(Kind kind, ByteView body);
    static Bytes frame(ByteView bytes);
    // Seals the packet of `kind` whose body (`bodyBytes` of it) already lies in `frame` at
    // framedBodyOffset, where it lies, and frames it: byte for byte
    // frame(sealer.seal(encode(kind, body), context)), and the body is never copied. `frame` has
    // room for the whole frame (std::length_error otherwise); answers its size.
    static std::size_t sealInPlace(std::span<std::uint8_t> frame, Kind kind, std::size_t bodyBytes, const Sealer& sealer,
                                   std::string_view context);
    // Takes the complete frame bodies off the front of `buffer` and leaves the rest (a partial
    // frame) in it. A zero or oversized length throws SealingError::malformed and leaves the
    // buffer untouched.
    static std::vector<Bytes> deframe(Bytes& buffer);
};

}  // namespace wendro
