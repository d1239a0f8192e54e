#include "WendroProtocol/Sealing/TerminalCipher.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/Sealing/SealingLabels.hpp"
#include "WendroProtocol/WorkspaceID.hpp"

namespace wendro {
namespace {

constexpr std::size_t headerBytes = 9;
constexpr std::size_t serverNonceBytes = 16;

void putBigEndian(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t readBigEndian(ByteView in, std::size_t offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | in[offset + i];
    return value;
}

}  // namespace

std::string_view directionWord(TerminalDirection direction) {
    return direction == TerminalDirection::computerToPhone ? SealingLabels::computerToPhone : SealingLabels::phoneToComputer;
}

const char* TerminalWireError::what() const noexcept {
    switch (kind_) {
    case Kind::outOfOrder: return "terminal frame out of order";
    case Kind::wrongDirection: return "terminal frame in the wrong direction";
    case Kind::badToken: return "terminal token is not a workspace id";
    case Kind::notReady: return "terminal cipher not ready";
    case Kind::cannotOpen: return "terminal frame does not open";
    case Kind::malformed: return "terminal frame malformed";
    }
    return "terminal wire error";
}

TerminalDirection TerminalMessage::direction() const {
    return std::holds_alternative<Input>(value) || std::holds_alternative<Resize>(value) ? TerminalDirection::phoneToComputer
                                                                                         : TerminalDirection::computerToPhone;
}

Bytes TerminalMessage::payload() const {
    Bytes out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Hello>) out = m.serverNonce;
            else if constexpr (std::is_same_v<M, Output> || std::is_same_v<M, Input>) out = m.bytes;
            else if constexpr (std::is_same_v<M, Resize>) {
                putBigEndian(out, m.cols, 2);
                putBigEndian(out, m.rows, 2);
            } else if constexpr (std::is_same_v<M, Exit>) putBigEndian(out, static_cast<std::uint32_t>(m.code), 4);
            else if constexpr (std::is_same_v<M, Lock>) out.push_back(m.armed ? 1 : 0);
        },
        value);
    return out;
}

TerminalMessage TerminalMessage::decode(std::uint8_t kind, ByteView payload) {
    auto need = [&](std::size_t n) {
        if (payload.size() != n) throw TerminalWireError::malformed();
    };
    switch (kind) {
    case 0: need(serverNonceBytes); return hello(Bytes(payload.begin(), payload.end()));
    case 1: return output(Bytes(payload.begin(), payload.end()));
    case 2: return input(Bytes(payload.begin(), payload.end()));
    case 3:
        need(4);
        return resize(static_cast<std::uint16_t>(readBigEndian(payload, 0, 2)),
                      static_cast<std::uint16_t>(readBigEndian(payload, 2, 2)));
    case 4: need(4); return exit(static_cast<std::int32_t>(static_cast<std::uint32_t>(readBigEndian(payload, 0, 4))));
    case 5:
        need(1);
        if (payload[0] > 1) throw TerminalWireError::malformed();
        return lock(payload[0] == 1);
    case 6: need(0); return replayEnd();
    default: throw TerminalWireError::malformed();
    }
}

Bytes TerminalFrame::encode(const TerminalMessage& message, std::uint64_t counter) {
    Bytes payload = message.payload();
    Bytes out;
    out.reserve(headerBytes + payload.size());
    out.push_back(message.kind());
    putBigEndian(out, counter, 8);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TerminalFrame TerminalFrame::decode(ByteView bytes) {
    if (bytes.size() < headerBytes) throw TerminalWireError::malformed();
    return {bytes[0], readBigEndian(bytes, 1, 8), Bytes(bytes.begin() + headerBytes, bytes.end())};
}

bool TerminalCipher::isValidToken(std::string_view text) { return isWorkspaceID(text); }
std::string TerminalCipher::newToken() { return newWorkspaceID(); }

TerminalCipher::TerminalCipher(std::string agentId, std::string sessionId, std::string clientNonce, Role role, Sealer sealer)
    : agentId_(std::move(agentId)), sessionId_(std::move(sessionId)), clientNonce_(std::move(clientNonce)), role_(role),
      sealer_(std::move(sealer)) {}

TerminalCipher TerminalCipher::make(ByteView key, std::string agentId, std::string sessionId, std::string clientNonce,
                                    Role role, Sealer::NonceSource nonce) {
    if (!isValidToken(sessionId) || !isValidToken(clientNonce)) throw TerminalWireError::badToken();
    Sealer sealer(key, std::move(nonce));  // badKey
    return TerminalCipher(std::move(agentId), std::move(sessionId), std::move(clientNonce), role, std::move(sealer));
}

std::string TerminalCipher::helloContext() const {
    return SealingContext::remoteControl(agentId_) + ":" + std::string(SealingLabels::terminal) + ":" + sessionId_ + ":" +
           clientNonce_ + ":" + std::string(SealingLabels::hello);
}

std::string TerminalCipher::frameContext(TerminalDirection sender) const {
    return SealingContext::remoteControl(agentId_) + ":" + std::string(SealingLabels::terminal) + ":" + sessionId_ + ":" +
           clientNonce_ + ":" + serverNonce_.value_or("") + ":" + std::string(directionWord(sender));
}

TerminalDirection TerminalCipher::ownDirection() const {
    return role_ == Role::computer ? TerminalDirection::computerToPhone : TerminalDirection::phoneToComputer;
}

Bytes TerminalCipher::hello(std::optional<ByteView> given) {
    if (role_ != Role::computer || serverNonce_) throw TerminalWireError::notReady();
    Bytes nonce;
    if (given) {
        if (given->size() != serverNonceBytes) throw TerminalWireError::malformed();
        nonce.assign(given->begin(), given->end());
    } else {
        nonce = Crypto::randomBytes(serverNonceBytes);
    }
    Bytes sealed = sealer_.seal(TerminalFrame::encode(TerminalMessage::hello(nonce), 0), helloContext());
    serverNonce_ = Base64URL::encode(nonce);
    return sealed;
}

void TerminalCipher::acceptHello(ByteView sealed) {
    if (role_ != Role::phone || serverNonce_) throw TerminalWireError::notReady();
    Bytes plaintext;
    try {
        plaintext = sealer_.open(sealed, helloContext());
    } catch (const SealingError&) {
        throw TerminalWireError::cannotOpen();
    }
    TerminalFrame frame = TerminalFrame::decode(plaintext);
    if (frame.kind != 0 || frame.counter != 0 || frame.payload.size() != serverNonceBytes) throw TerminalWireError::malformed();
    serverNonce_ = Base64URL::encode(frame.payload);
}

Bytes TerminalCipher::seal(const TerminalMessage& message) {
    if (!serverNonce_) throw TerminalWireError::notReady();
    if (message.kind() == 0) throw TerminalWireError::wrongDirection(0);
    if (message.direction() != ownDirection()) throw TerminalWireError::wrongDirection(message.kind());
    Bytes sealed = sealer_.seal(TerminalFrame::encode(message, sent_), frameContext(ownDirection()));
    ++sent_;
    return sealed;
}

TerminalMessage TerminalCipher::open(ByteView sealed) {
    if (!serverNonce_) throw TerminalWireError::notReady();
    TerminalDirection peer = role_ == Role::computer ? TerminalDirection::phoneToComputer : TerminalDirection::computerToPhone;
    Bytes plaintext;
    try {
        plaintext = sealer_.open(sealed, frameContext(peer));
    } catch (const SealingError&) {
        throw TerminalWireError::cannotOpen();
    }
    TerminalFrame frame = TerminalFrame::decode(plaintext);
    if (frame.counter != received_) throw TerminalWireError::outOfOrder(received_, frame.counter);
    TerminalMessage message = TerminalMessage::decode(frame.kind, frame.payload);
    if (frame.kind == 0) throw TerminalWireError::wrongDirection(0);
    if (message.direction() == ownDirection()) throw TerminalWireError::wrongDirection(frame.kind);
    ++received_;
    return message;
}

}  // namespace wendro
