#pragma once

// What travels about terminals outside the sealed stream: session records, limits and the
// close codes of an attached stream.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// Outside TerminalSessionInfo so that it is complete before the record holds it in a std::optional
// (clang refuses a nested type with member initialisers there).
struct TerminalSessionExit {
    std::int32_t code = 0;
    bool operator==(const TerminalSessionExit&) const = default;
    void toJSON(Encoder& e) const;
    static TerminalSessionExit fromJSON(const Decoder& d);
};

struct TerminalSessionInfo {
    using Exit = TerminalSessionExit;

    std::string id;
    std::string title;
    std::string cwd;
    std::int64_t cols = 0;
    std::int64_t rows = 0;
    std::int64_t createdAt = 0;  // milliseconds since the epoch
    std::optional<Exit> exited;

    bool operator==(const TerminalSessionInfo&) const = default;
    void toJSON(Encoder& e) const;
    static TerminalSessionInfo fromJSON(const Decoder& d);
};

struct TerminalList {
    std::vector<TerminalSessionInfo> sessions;
    bool operator==(const TerminalList&) const = default;
    void toJSON(Encoder& e) const;
    static TerminalList fromJSON(const Decoder& d);
};

struct TerminalCreated {
    std::string id;
    bool operator==(const TerminalCreated&) const = default;
    void toJSON(Encoder& e) const;
    static TerminalCreated fromJSON(const Decoder& d);
};

struct TerminalLimits {
    static constexpr int maxSessions = 8;
    static constexpr std::size_t replayBytes = 262'144;
    static constexpr std::size_t outputChunkBytes = 65'536;
    static constexpr std::size_t readBytes = 16'384;
    static constexpr std::int64_t minDimension = 1;
    static constexpr std::int64_t maxDimension = 1000;
    static constexpr std::int64_t idleReapSeconds = 86'400;

    // A requested column or row count, clamped into the allowed range.
    static std::int64_t clampDimension(std::int64_t value) {
        return value < minDimension ? minDimension : value > maxDimension ? maxDimension : value;
    }
};

struct TerminalCloseCode {
    static constexpr int normal = 1000;
    static constexpr int unsupportedData = 1003;
    static constexpr int policyViolation = 1008;
    static constexpr int internalError = 1011;
    static constexpr int slowConsumer = 4008;
    static constexpr int noSuchSession = 4404;
    static constexpr int tooManyConnections = 4429;

    // The reason texts that go with them.
    static constexpr std::string_view exited = "exited";
    static constexpr std::string_view binaryOnly = "binary only";
    static constexpr std::string_view rekeyed = "rekeyed";
    static constexpr std::string_view rejected = "rejected";
    static constexpr std::string_view handshake = "handshake";
    static constexpr std::string_view sendFailed = "send";
    static constexpr std::string_view slowConsumerReason = "slow consumer";
    static constexpr std::string_view inputBacklog = "input backlog";
    static constexpr std::string_view noSuchSessionReason = "no such session";
    static constexpr std::string_view closed = "closed";
    static constexpr std::string_view tooManyConnectionsReason = "too many connections";
};

}  // namespace wendro
