#pragma once

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

enum class TerminalDirection { computerToPhone, phoneToComputer };
std::string_view directionWord(TerminalDirection direction);

// Why a terminal frame was refused. Carries no user text.
class TerminalWireError : public std::exception {
public:
    enum class Kind { outOfOrder, wrongDirection, badToken, notReady, cannotOpen, malformed };

    static TerminalWireError outOfOrder(std::uint64_t expected, std::uint64_t got) {
        return {Kind::outOfOrder, expected, got, 0};
    }
    static TerminalWireError wrongDirection(std::uint8_t kind) { return {Kind::wrongDirection, 0, 0, kind}; }
    static TerminalWireError badToken() { return {Kind::badToken, 0, 0, 0}; }
    static TerminalWireError notReady() { return {Kind::notReady, 0, 0, 0}; }
    static TerminalWireError cannotOpen() { return {Kind::cannotOpen, 0, 0, 0}; }
    static TerminalWireError malformed() { return {Kind::malformed, 0, 0, 0}; }

    Kind kind() const { return kind_; }
    std::uint64_t expected() const { return expected_; }
    std::uint64_t got() const { return got_; }
    std::uint8_t kindByte() const { return kindByte_; }

    const char* what() const noexcept override;
    friend bool operator==(const TerminalWireError& a, const TerminalWireError& b) {
        return a.kind_ == b.kind_ && a.expected_ == b.expected_ && a.got_ == b.got_ && a.kindByte_ == b.kindByte_;
    }

private:
    TerminalWireError(Kind kind, std::uint64_t expected, std::uint64_t got, std::uint8_t kindByte)
        : kind_(kind), expected_(expected), got_(got), kindByte_(kindByte) {}

    Kind kind_;
    std::uint64_t expected_;
    std::uint64_t got_;
    std::uint8_t kindByte_;
};

// One message of an attached terminal; the variant index is the frame's kind byte.
struct TerminalMessage {
    struct Hello {
        Bytes serverNonce;
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    struct Output {
        Bytes bytes;
        friend bool operator==(const Output&, const Output&) = default;
    };
    struct Input {
        Bytes bytes;
        friend bool operator==(const Input&, const Input&) = default;
    };
    struct Resize {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        friend bool operator==(const Resize&, const Resize&) = default;
    };
    struct Exit {
        std::int32_t code = 0;
        friend bool operator==(const Exit&, const Exit&) = default;
    };
    struct Lock {
        bool armed = false;
        friend bool operator==(const Lock&, const Lock&) = default;
    };
    struct ReplayEnd {
        friend bool operator==(const ReplayEnd&, const ReplayEnd&) = default;
    };

    std::variant<Hello, Output, Input, Resize, Exit, Lock, ReplayEnd> value;

    static TerminalMessage hello(Bytes nonce) { return {Hello{std::move(nonce)}}; }
    static TerminalMessage output(Bytes bytes) { return {Output{std::move(bytes)}}; }
    static TerminalMessage input(Bytes bytes) { return {Input{std::move(bytes)}}; }
    static TerminalMessage resize(std::uint16_t cols, std::uint16_t rows) { return {Resize{cols, rows}}; }
    static TerminalMessage exit(std::int32_t code) { return {Exit{code}}; }
    static TerminalMessage lock(bool armed) { return {Lock{armed}}; }
    static TerminalMessage replayEnd() { return {ReplayEnd{}}; }

    std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }
    TerminalDirection direction() const;
    Bytes payload() const;
    // Throws TerminalWireError::malformed for an unknown kind or a payload that does not fit.
    static TerminalMessage decode(std::uint8_t kind, ByteView payload);

    friend bool operator==(const TerminalMessage&, const TerminalMessage&) = default;
};

// The plaintext of one sealed terminal frame: kind, 64-bit big-endian counter, payload.
struct TerminalFrame {
    std::uint8_t kind = 0;
    std::uint64_t counter = 0;
    Bytes payload;

    static Bytes encode(const TerminalMessage& message, std::uint64_t counter);
    // Throws TerminalWireError::malformed below 9 bytes; the kind is not checked.
    static TerminalFrame decode(ByteView bytes);
};

// Per-attachment sealing of the terminal stream with strict per-direction counters. Not
// thread-safe: one owner calls it serially.
class TerminalCipher {
public:
    enum class Role { computer, phone };

    static bool isValidToken(std::string_view text);
    static std::string newToken();

    // Throws TerminalWireError::badToken, then SealingError::badKey.
    static TerminalCipher make(ByteView key, std::string agentId, std::string sessionId, std::string clientNonce, Role role,
                               Sealer::NonceSource nonce = Sealer::randomNonce);

    // Computer: the sealed hello that opens the stream.
    Bytes hello(std::optional<ByteView> serverNonce = std::nullopt);
    // Phone: takes the computer's sealed hello.
    void acceptHello(ByteView sealed);

    Bytes seal(const TerminalMessage& message);
    TerminalMessage open(ByteView sealed);

    std::string helloContext() const;
    std::string frameContext(TerminalDirection sender) const;

    const std::string& agentId() const { return agentId_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::string& clientNonce() const { return clientNonce_; }
    Role role() const { return role_; }
    const std::optional<std::string>& serverNonce() const { return serverNonce_; }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t received() const { return received_; }

private:
    TerminalCipher(std::string agentId, std::string sessionId, std::string clientNonce, Role role, Sealer sealer);
    TerminalDirection ownDirection() const;

    std::string agentId_;
    std::string sessionId_;
    std::string clientNonce_;
    Role role_;
    std::optional<std::string> serverNonce_;
    Sealer sealer_;
    std::uint64_t sent_ = 0;
    std::uint64_t received_ = 0;
};

}  // namespace wendro
