#pragma once

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/PairSealer.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"
#include "WendroProtocol/Sealing/SealedSnapshot.hpp"

#include <optional>
#include <string>

namespace wendro {

// A notification: task, category and request in clear for the relay's push, the rest sealed
// under the notify subkey.
struct SealedNotify {
    std::string taskId;
    std::string agentId;
    Notify::Category category = Notify::Category::taskApproval;
    std::optional<std::string> requestId;
    Sealed sealed;

    static SealedNotify seal(const Notify& notify, std::string agentId, const Sealer& sealer);
    static Notify open(const SealedNotify& sealed, const Sealer& sealer);

    bool operator==(const SealedNotify&) const = default;
    void toJSON(Encoder& e) const;
    static SealedNotify fromJSON(const Decoder& d);
};

// The sealed form of an event: its kind and exactly the one payload of that kind.
struct SealedEvent {
    Event::Kind kind = Event::Kind::snapshot;
    std::optional<SealedSnapshot> snapshot;
    std::optional<SealedTask> task;
    std::optional<std::string> taskId;
    std::optional<SealedResult> commandResult;
    std::optional<SealedNotify> notify;
    std::optional<SealedMessages> taskMessages;

    // `agentId` is the host's own id; only notifications use it.
    static SealedEvent seal(const Event& event, const std::string& agentId, const PairSealer& sealer);
    static Event open(const SealedEvent& sealed, const PairSealer& sealer);

    bool operator==(const SealedEvent&) const = default;
    // Refuses a missing payload with "payload for kind <kind> is missing".
    void toJSON(Encoder& e) const;
    // Requires the payload of the kind and drops every other one.
    static SealedEvent fromJSON(const Decoder& d);
};

}  // namespace wendro
