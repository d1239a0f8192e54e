#include "WendroProtocol/WorkspacePacket.hpp"

#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

#include <stdexcept>

namespace wendro {

namespace {

void writeLength(std::uint8_t* at, std::size_t length) {
    if (length > 0xffffffffu) throw SealingError::malformed();
    const auto n = static_cast<std::uint32_t>(length);
    at[0] = static_cast<std::uint8_t>(n >> 24);
    at[1] = static_cast<std::uint8_t>(n >> 16);
    at[2] = static_cast<std::uint8_t>(n >> 8);
    at[3] = static_cast<std::uint8_t>(n);
}

}  // namespace

std::optional<WorkspacePacket::Kind> WorkspacePacket::kindFromRaw(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<Kind>(raw);
}

Bytes WorkspacePacket::encode(Kind kind, ByteView body) {
    Bytes out;
    out.reserve(1 + body.size());
    out.push_back(static_cast<std::uint8_t>(kind));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes WorkspacePacket::frame(ByteView bytes) {
    std::uint8_t length[4];
    writeLength(length, bytes.size());
    Bytes out;
    out.reserve(4 + bytes.size());
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::size_t WorkspacePacket::sealInPlace(std::span<std::uint8_t> frame, Kind kind, std::size_t bodyBytes, const Sealer& sealer,
                                         std::string_view context) {
    const std::size_t sealedBytes = Sealer::overhead + 1 + bodyBytes;
    if (frame.size() < 4 + sealedBytes) throw std::length_error("stream packet frame too small");
    std::uint8_t* packet = frame.data() + framedBodyOffset - 1;
    *packet = static_cast<std::uint8_t>(kind);
    sealer.sealInto(ByteView(packet, 1 + bodyBytes), context, frame.data() + 4);
    writeLength(frame.data(), sealedBytes);
    return 4 + sealedBytes;
}

std::vector<Bytes> WorkspacePacket::deframe(Bytes& buffer) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (buffer.size() - at >= 4) {
        std::uint32_t length = (std::uint32_t{buffer[at]} << 24) | (std::uint32_t{buffer[at + 1]} << 16) |
                               (std::uint32_t{buffer[at + 2]} << 8) | buffer[at + 3];
        if (length == 0 || length > maxFrameBytes) throw SealingError::malformed();
        if (buffer.size() - at - 4 < length) break;
        frames.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            buffer.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
    }
    if (at > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
}

}  // namespace wendro
