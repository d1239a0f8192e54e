#pragma once

// The sealed counterparts of a snapshot and of the records inside it: clear ids the relay may
// see beside one sealed JSON text. Opening checks the ids inside against the clear ones and
// throws SealingError::mismatch naming what disagrees; JSON errors pass through.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"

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

    static SealedAgent seal(const AgentInfo& agent, const Sealer& sealer);
    // Online state and last sighting come from the clear fields. Without `sealed` the result
    // is a bare description of the host.
    static AgentInfo open(const SealedAgent& sealed, const Sealer& sealer);

    bool operator==(const SealedAgent&) const = default;
    void toJSON(Encoder& e) const;
    static SealedAgent fromJSON(const Decoder& d);
};

struct SealedTask {
    std::string id;
    std::string agentId;
    std::string updatedAt;
    Sealed sealed;

    static SealedTask seal(const TaskRecord& task, const Sealer& sealer);
    static TaskRecord open(const SealedTask& sealed, const Sealer& sealer);

    bool operator==(const SealedTask&) const = default;
    void toJSON(Encoder& e) const;
    static SealedTask fromJSON(const Decoder& d);
};

struct SealedProjects {
    std::string agentId;
    Sealed sealed;

    static SealedProjects seal(const std::vector<Project>& projects, std::string agentId, const Sealer& sealer);
    static std::vector<Project> open(const SealedProjects& sealed, const Sealer& sealer);

    bool operator==(const SealedProjects&) const = default;
    void toJSON(Encoder& e) const;
    static SealedProjects fromJSON(const Decoder& d);
};

struct SealedMessages {
    std::string taskId;
    std::string agentId;
    std::string fetchedAt;
    Sealed sealed;

    static SealedMessages seal(const TaskMessages& messages, const Sealer& sealer);
    static TaskMessages open(const SealedMessages& sealed, const Sealer& sealer);

    bool operator==(const SealedMessages&) const = default;
    void toJSON(Encoder& e) const;
    static SealedMessages fromJSON(const Decoder& d);
};

struct SealedResult {
    std::string commandId;
    std::string finishedAt;
    std::optional<Sealed> sealed;
    std::optional<std::string> error;  // a relay's own failure text; only without `sealed`

    static SealedResult seal(const CommandResult& result, const Sealer& sealer);
    // Without `sealed`: a failed result with the clear error, or "relay".
    static CommandResult open(const SealedResult& sealed, const Sealer& sealer);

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

    // Projects are grouped by agent in order of first appearance; every agent of the snapshot
    // gets a group, agents without projects after the others.
    static SealedSnapshot seal(const Snapshot& snapshot, const Sealer& sealer);
    // The same with `tasks` empty, for a writer that seals each task as it writes it.
    static SealedSnapshot sealLeavingOutTasks(const Snapshot& snapshot, const Sealer& sealer);
    static Snapshot open(const SealedSnapshot& sealed, const Sealer& sealer);

    bool operator==(const SealedSnapshot&) const = default;
    void toJSON(Encoder& e) const;
    static SealedSnapshot fromJSON(const Decoder& d);
};

}  // namespace wendro
