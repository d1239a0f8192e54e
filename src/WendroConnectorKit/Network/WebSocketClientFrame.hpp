#pragma once
// Frames a WebSocket client writes itself: the header of one final frame and the payload masked
// where it lies, so a large message goes out without being copied into a masking buffer first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wendro {

struct WebSocketClientFrame {
    using MaskKey = std::array<std::uint8_t, 4>;
    static constexpr std::size_t maxHeaderBytes = 14;
    static constexpr std::uint8_t textOpcode = 0x1;
    static constexpr std::uint8_t binaryOpcode = 0x2;

    // A fresh, unpredictable masking key.
    static MaskKey newMaskKey();
    // Writes the header of a final, masked frame carrying `payloadBytes`; returns its length.
    static std::size_t writeHeader(std::span<std::uint8_t, maxHeaderBytes> out, std::uint8_t opcode, std::uint64_t payloadBytes,
                                   const MaskKey& key);
    // Masks (or unmasks) bytes that begin `offset` bytes into the frame's payload.
    static void mask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t offset);
    // The same into `to` (as long as `from`), leaving `from` as it is.
    static void maskCopy(std::span<const std::uint8_t> from, std::uint8_t* to, const MaskKey& key, std::size_t offset);
};

}  // namespace wendro
