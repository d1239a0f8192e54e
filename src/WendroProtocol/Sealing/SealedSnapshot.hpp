#pragma once

// The sealed counterparts of a snapshot and of the records inside it: clear ids the relay may
// see beside one sealed JSON text.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct SealedAgent {
    std::string agentId;
    bool online = false;
    std::string lastSeenAt;
    std::optional<Sealed> sealed;

    bool operator==(const SealedAgent&) const = default;
    void toJSON(Encoder& e) const;
    static SealedAgent fromJSON(const Decoder& d);
};

struct SealedTask {
    std::string id;
    std::string agentId;
    std::string updatedAt;
    Sealed sealed;

    bool operator==(const SealedTask&) const = default;
    void toJSON(Encoder& e) const;
    static SealedTask fromJSON(const Decoder& d);
};

struct SealedProjects {
    std::string agentId;
    Sealed sealed;

    bool operator==(const SealedProjects&) const = default;
    void toJSON(Encoder& e) const;
    static SealedProjects fromJSON(const Decoder& d);
};

struct SealedMessages {
    std::string taskId;
    std::string agentId;
    std::string fetchedAt;
    Sealed sealed;

    bool operator==(const SealedMessages&) const = default;
    void toJSON(Encoder& e) const;
    static SealedMessages fromJSON(const Decoder& d);
};

struct SealedResult {
    std::string commandId;
    std::string finishedAt;
    std::optional<Sealed> sealed;
    std::optional<std::string> error;  // a relay's own failure text; only without `sealed`

    bool operator==(const SealedResult&) const = default;
    void toJSON(Encoder& e) const;
    static SealedResult fromJSON(const Decoder& d);
};

struct SealedSnapshot {
    std::vector<SealedAgent> agents;
    std::vector<SealedTask> tasks;
    std::vector<SealedProjects> projects;
    std::vector<SealedResult> recentResults;
    std::vector<SealedMessages> recentMessages;
    std::int64_t seq = 0;
    std::string generatedAt;

    bool operator==(const SealedSnapshot&) const = default;
    void toJSON(Encoder& e) const;
    static SealedSnapshot fromJSON(const Decoder& d);
};

}  // namespace wendro
