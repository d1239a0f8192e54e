#pragma once

// The records in which DeepSeek Harness sessions reach the system: a session log's header and its
// numbered events (from the log itself, a web host's follow stream or its session pages), the
// reason of a finished turn, and a session as a web host lists it. Read only and leniently: a
// member of the wrong JSON type counts as absent, and only a missing required member makes a
// record absent, which every caller skips.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wendro {

using DshTime = std::chrono::system_clock::time_point;

// A JSON number of milliseconds since 1970 (integer or not); none for any other value, and for a
// number too far out to be a time point.
std::optional<DshTime> dshTimeOfMilliseconds(const JSONValue* value);

struct DshSessionHeader {
    std::string id;
    std::optional<DshTime> createdAt;
    std::optional<std::string> cwd;  // never empty
    std::optional<std::string> parentSession;
    std::optional<std::string> origin;
    std::int64_t delegationDepth = 0;
    bool isSeeded = false;

    bool operator==(const DshSessionHeader&) const = default;

    static std::optional<DshSessionHeader> decode(const JSONValue& value);

    // Delegated by another session: origin "subagent", or nested at depth 1 or more.
    bool isSubagent() const;
    bool hasSubagentOrigin() const;
    std::size_t hash() const noexcept;
};

struct DshTurnEndReason {
    enum class Kind { error, other, completed, aborted, interrupted, blocked, maxTokens };

    Kind kind = Kind::other;
    std::optional<std::string> message;  // error only
    std::string raw;                     // other only: the kind as received

    bool operator==(const DshTurnEndReason&) const = default;

    static DshTurnEndReason error(std::optional<std::string> message) { return {Kind::error, std::move(message), {}}; }
    static DshTurnEndReason other(std::string raw) { return {Kind::other, std::nullopt, std::move(raw)}; }
    static DshTurnEndReason of(Kind kind) { return {kind, std::nullopt, {}}; }

    // From the "reason" object of a "turn/end" event (or JSON null); never fails.
    static DshTurnEndReason decode(const JSONValue& value);
};

struct DshSessionEvent {
    std::string type;
    std::int64_t seq = 0;
    std::optional<DshTime> time;
    JSONValue data;                      // JSON null when absent
    std::optional<JSONValue> surfaceOp;  // a present JSON null stays null

    bool operator==(const DshSessionEvent&) const = default;

    // Reads {"type": "event", "event": {...}} envelopes too.
    static std::optional<DshSessionEvent> decode(const JSONValue& value);
    // The "text" blocks of a content array joined without separator; none when not an array.
    static std::optional<std::string> joinText(const JSONValue* value);

    std::optional<DshTurnEndReason> turnEndReason() const;
    // A user prompt (without the tools context block the connector appends) or an assistant reply.
    std::optional<std::string> messageText() const;
    std::optional<std::string> sourceKind() const;
    std::optional<std::string> sessionTitle() const;
    std::size_t hash() const noexcept;
};

// One session as a web host lists it ("session/list" items, "api-session/added" notices).
struct DshWebSessionSummary {
    std::string sessionId;
    std::optional<DshTime> updatedAt;
    bool running = false;
    bool blank = false;
    std::optional<std::string> cwd;  // never empty
    std::optional<std::string> parentSessionId;
    std::optional<std::string> origin;
    std::optional<std::string> title;  // from "projections"."values"."title" only
    std::optional<std::int64_t> asOfSeq;

    bool operator==(const DshWebSessionSummary&) const = default;

    static std::optional<DshWebSessionSummary> decode(const JSONValue& value);
};

}  // namespace wendro

template <>
struct std::hash<wendro::DshSessionHeader> {
    std::size_t operator()(const wendro::DshSessionHeader& header) const noexcept { return header.hash(); }
};

template <>
struct std::hash<wendro::DshSessionEvent> {
    std::size_t operator()(const wendro::DshSessionEvent& event) const noexcept { return event.hash(); }
};
