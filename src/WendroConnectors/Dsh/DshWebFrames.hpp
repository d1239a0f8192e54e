#pragma once

// What a DeepSeek Harness web host pushes over its multiplexer: the frames of its "$events" feed
// (client ready, session notices, requests it waits on, their cancellation) and of a
// "session/follow" stream (a snapshot, then live events). Read leniently and never failing: a
// frame that cannot be read becomes `Other` with its type or notice name, so the stream goes on.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectors/Dsh/DshSessionRecords.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendro {

struct DshSessionEmit {
    struct Added {
        DshWebSessionSummary summary;
        bool operator==(const Added&) const = default;
    };
    struct Removed {
        std::string sessionId;
        bool operator==(const Removed&) const = default;
    };
    struct Status {
        std::string sessionId;
        bool running = false;
        bool operator==(const Status&) const = default;
    };
    struct Activity {
        std::string sessionId;
        std::optional<DshTime> at;
        bool operator==(const Activity&) const = default;
    };
    struct Error {
        std::string sessionId;
        std::optional<std::string> message;
        bool operator==(const Error&) const = default;
    };
    struct Other {
        std::string event;  // the notice name as received
        bool operator==(const Other&) const = default;
    };

    std::variant<Added, Removed, Status, Activity, Error, Other> value;
    bool operator==(const DshSessionEmit&) const = default;

    // A notice "api-session/…" with its arguments.
    static DshSessionEmit decode(std::string_view event, const JSONValue::Array& args);
};

struct DshQuestion {
    std::string id;        // never empty
    std::string question;  // empty when missing
    std::optional<std::string> header;
    std::optional<std::string> detail;
    std::vector<std::string> options;
    bool multiSelect = false;

    bool operator==(const DshQuestion&) const = default;
    static std::optional<DshQuestion> decode(const JSONValue& value);
};

// A request on which the web host waits for this client's answer.
struct DshWaterfall {
    struct Approval {
        std::optional<std::string> toolName;
        std::optional<std::string> callId;
        std::optional<std::string> reason;
        bool operator==(const Approval&) const = default;
    };
    struct Questions {
        std::vector<DshQuestion> questions;
        bool operator==(const Questions&) const = default;
    };
    struct Other {
        std::string event;  // the request name (empty when missing)
        bool operator==(const Other&) const = default;
    };
    using Request = std::variant<Approval, Questions, Other>;

    std::string eventId;    // never empty
    std::string sessionId;  // the frame's "agentId", never empty
    Request request;

    bool operator==(const DshWaterfall&) const = default;
    static std::optional<DshWaterfall> decode(const JSONValue& frame);
};

struct DshEventsFrame {
    struct Ready {
        std::string clientId;  // never empty
        std::optional<std::string> home;
        bool operator==(const Ready&) const = default;
    };
    struct Emit {
        DshSessionEmit emit;
        bool operator==(const Emit&) const = default;
    };
    struct Waterfall {
        DshWaterfall waterfall;
        bool operator==(const Waterfall&) const = default;
    };
    struct Cancel {
        std::string eventId;
        bool operator==(const Cancel&) const = default;
    };
    struct Other {
        std::string type;
        bool operator==(const Other&) const = default;
    };

    std::variant<Ready, Emit, Waterfall, Cancel, Other> value;
    bool operator==(const DshEventsFrame&) const = default;

    static DshEventsFrame decode(const JSONValue& frame);
};

struct DshFollowFrame {
    struct Snapshot {
        std::optional<DshSessionHeader> header;
        std::optional<std::int64_t> cursor;
        std::vector<DshSessionEvent> events;
        bool hasMore = false;
        bool operator==(const Snapshot&) const = default;
    };
    struct Event {
        DshSessionEvent event;
        bool operator==(const Event&) const = default;
    };
    struct Other {
        std::string type;
        bool operator==(const Other&) const = default;
    };

    std::variant<Snapshot, Event, Other> value;
    bool operator==(const DshFollowFrame&) const = default;

    static DshFollowFrame decode(const JSONValue& frame);
};

}  // namespace wendro
