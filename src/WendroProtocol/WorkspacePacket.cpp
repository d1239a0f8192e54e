#include "WendroProtocol/WorkspacePacket.hpp"

#include "WendroProtocol/Sealing/SealingError.hpp"

namespace wendro {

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
    if (bytes.size() > 0xffffffffu) throw SealingError::malformed();
    auto n = static_cast<std::uint32_t>(bytes.size());
    Bytes out;
    out.reserve(4 + bytes.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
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
