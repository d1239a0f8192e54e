#pragma once

// The JSON frames of the relay WebSocket session. Each frame names its kind in "type"; a
// frame type accepts only its own string, compared exactly.
//
// One session, as the host sees it:
//   upgrade   host opens the WebSocket with its credentials; 401 revoked, 409 not yet claimed,
//             412 protocol versions that do not meet.
//   ready     host → relay, first frame, with the oldest phone protocol it accepts.
//   hello     relay → host, only while the host holds no pair key: the pair id and the pair
//             key sealed to the host. Commands before it are dropped unanswered.
//   snapshot  host → relay, an event frame: the sealed task list; then the results and events
//             held while away, in order.
//   command   relay → host, a sealed phone command; any later hello only updates the pair id.
//   ack       host → relay, once the command is taken (a repeat is acknowledged, not run);
//             an unacknowledged command comes again on the next session.
//   result    host → relay, an event frame carrying the command's result; task events go
//             out the same way as they happen.
//   close     either side; from the relay, 4000 means another session replaced this one and
//             4001 that the pairing was revoked. A closing host waits briefly for the relay's
//             answer so results handed over before it count as delivered.
// The phone's side (snapshot, changed) is the relay's and never reaches the host.

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/KeyEnvelope.hpp"
#include "WendroProtocol/Sealing/SealedCommand.hpp"
#include "WendroProtocol/Sealing/SealedEvent.hpp"
#include "WendroProtocol/Sealing/SealedSnapshot.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendro {

// Host → relay, first after the upgrade.
struct AgentReadyFrame {
    enum class FrameType { ready };
    FrameType type = FrameType::ready;
    std::optional<std::string> minClientProtocol;

    bool operator==(const AgentReadyFrame&) const = default;
    void toJSON(Encoder& e) const;
    // Refuses a minimum that is not a protocol version: "not a protocol version: <value>".
    static AgentReadyFrame fromJSON(const Decoder& d);
};

// Relay → host: the pair id and, for a fresh pairing, the pair key in an envelope.
struct RelayHelloFrame {
    enum class FrameType { hello };
    FrameType type = FrameType::hello;
    std::string pairId;
    std::optional<KeyEnvelope> keyEnvelope;

    bool operator==(const RelayHelloFrame&) const = default;
    void toJSON(Encoder& e) const;
    static RelayHelloFrame fromJSON(const Decoder& d);
};

// Relay → host: one sealed phone command.
struct RelayFrame {
    enum class FrameType { command };
    FrameType type = FrameType::command;
    SealedCommand command;

    bool operator==(const RelayFrame&) const = default;
    void toJSON(Encoder& e) const;
    static RelayFrame fromJSON(const Decoder& d);
};

// Host → relay: commands received.
struct RelayAckFrame {
    enum class FrameType { ack };
    FrameType type = FrameType::ack;
    std::vector<std::string> commandIds;

    bool operator==(const RelayAckFrame&) const = default;
    void toJSON(Encoder& e) const;
    static RelayAckFrame fromJSON(const Decoder& d);
};

// Host → relay: one sealed event, command results included.
struct AgentFrame {
    enum class FrameType { event };
    FrameType type = FrameType::event;
    SealedEvent event;

    bool operator==(const AgentFrame&) const = default;
    void toJSON(Encoder& e) const;
    static AgentFrame fromJSON(const Decoder& d);
};

// Relay → phone; the host never sends or reads it. Holds the payload of its own type only.
struct ClientFrame {
    enum class FrameType { snapshot, changed };
    FrameType type = FrameType::snapshot;
    std::optional<SealedSnapshot> snapshot;
    std::optional<std::int64_t> seq;

    static ClientFrame snapshotFrame(SealedSnapshot snapshot) { return {FrameType::snapshot, std::move(snapshot), {}}; }
    static ClientFrame changedFrame(std::int64_t seq) { return {FrameType::changed, std::nullopt, seq}; }

    bool operator==(const ClientFrame&) const = default;
    // Writes only its type's payload; a payload cleared after construction is written as null.
    void toJSON(Encoder& e) const;
    static ClientFrame fromJSON(const Decoder& d);
};

// What a relay text message is to the host: a command frame, a hello, or nothing (dropped).
using RelayIncoming = std::variant<RelayFrame, RelayHelloFrame>;
std::optional<RelayIncoming> classifyRelayMessage(std::string_view text);

template <>
struct EnumInfo<AgentReadyFrame::FrameType> {
    static constexpr std::string_view typeName = "FrameType";
    static constexpr std::array<std::string_view, 1> rawValues = {"ready"};
};
template <>
struct EnumInfo<RelayHelloFrame::FrameType> {
    static constexpr std::string_view typeName = "FrameType";
    static constexpr std::array<std::string_view, 1> rawValues = {"hello"};
};
template <>
struct EnumInfo<RelayFrame::FrameType> {
    static constexpr std::string_view typeName = "FrameType";
    static constexpr std::array<std::string_view, 1> rawValues = {"command"};
};
template <>
struct EnumInfo<RelayAckFrame::FrameType> {
    static constexpr std::string_view typeName = "FrameType";
    static constexpr std::array<std::string_view, 1> rawValues = {"ack"};
};
template <>
struct EnumInfo<AgentFrame::FrameType> {
    static constexpr std::string_view typeName = "FrameType";
    static constexpr std::array<std::string_view, 1> rawValues = {"event"};
};
template <>
struct EnumInfo<ClientFrame::FrameType> {
    static constexpr std::string_view typeName = "FrameType";
    static constexpr std::array<std::string_view, 2> rawValues = {"snapshot", "changed"};
};

}  // namespace wendro
