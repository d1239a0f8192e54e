#include "WendroConnectorKit/Network/WebSocketClientFrame.hpp"

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <cstring>

namespace wendro {

namespace {

// The key repeated over eight bytes, turned so that its first byte meets payload byte `offset`.
std::uint64_t wideKey(const WebSocketClientFrame::MaskKey& key, std::size_t offset) {
    std::uint8_t bytes[8];
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = key[(offset + i) % 4];
    std::uint64_t wide;
    std::memcpy(&wide, bytes, 8);
    return wide;
}

}  // namespace

WebSocketClientFrame::MaskKey WebSocketClientFrame::newMaskKey() {
    MaskKey key;
    Crypto::randomBytes(key);
    return key;
}

std::size_t WebSocketClientFrame::writeHeader(std::span<std::uint8_t, maxHeaderBytes> out, std::uint8_t opcode,
                                              std::uint64_t payloadBytes, const MaskKey& key) {
    std::size_t n = 0;
    out[n++] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0f));
    if (payloadBytes < 126) {
        out[n++] = static_cast<std::uint8_t>(0x80 | payloadBytes);
    } else if (payloadBytes <= 0xffff) {
        out[n++] = 0x80 | 126;
        out[n++] = static_cast<std::uint8_t>(payloadBytes >> 8);
        out[n++] = static_cast<std::uint8_t>(payloadBytes);
    } else {
        out[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[n++] = static_cast<std::uint8_t>(payloadBytes >> shift);
    }
    for (auto b : key) out[n++] = b;
    return n;
}

void WebSocketClientFrame::mask(std::span<std::uint8_t> bytes, const MaskKey& key, std::size_t offset) {
    maskCopy(bytes, bytes.data(), key, offset);
}

void WebSocketClientFrame::maskCopy(std::span<const std::uint8_t> from, std::uint8_t* to, const MaskKey& key,
                                    std::size_t offset) {
    const std::uint8_t* in = from.data();
    std::size_t left = from.size();
    std::size_t at = offset;
    // Byte by byte up to an 8-byte boundary of the output, then eight at a time.
    while (left > 0 && (reinterpret_cast<std::uintptr_t>(to) & 7) != 0) {
        *to++ = *in++ ^ key[at++ % 4];
        --left;
    }
    const std::uint64_t wide = wideKey(key, at);
    for (; left >= 32; left -= 32, in += 32, to += 32) {
        std::uint64_t w[4];
        std::memcpy(w, in, 32);
        for (auto& x : w) x ^= wide;
        std::memcpy(to, w, 32);
    }
    for (; left >= 8; left -= 8, in += 8, to += 8) {
        std::uint64_t w;
        std::memcpy(&w, in, 8);
        w ^= wide;
        std::memcpy(to, &w, 8);
    }
    // Whole words leave the key's phase where it was.
    for (std::size_t i = 0; i < left; ++i) to[i] = in[i] ^ key[(at + i) % 4];
}

}  // namespace wendro
