#pragma once
// What the host sends the phone about its state: projects and the whole snapshot (with the recent
// command results).

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/CommandResult.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/TaskList.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct Project {
    std::string agentId{};
    std::string path{};
    std::string name{};
    std::string lastUsedAt{};
    bool pinned = false;
    std::optional<bool> autoApprove{};

    // The identity: agentId + "/" + path, untrimmed (an absolute path gives a doubled slash).
    std::string id() const { return agentId + "/" + path; }

    bool operator==(const Project&) const = default;
    void toJSON(Encoder& e) const;
    static Project fromJSON(const Decoder& d);
};

struct Snapshot {
    std::vector<AgentInfo> agents{};
    TaskList tasks{};  // shared records: a snapshot copies none
    std::vector<Project> projects{};
    std::vector<CommandResult> recentResults{};
    std::vector<TaskMessages> recentMessages{};  // missing or null on input gives the empty list
    std::int64_t seq = 0;
    std::string generatedAt{};

    bool operator==(const Snapshot&) const = default;
    void toJSON(Encoder& e) const;
    static Snapshot fromJSON(const Decoder& d);
};

}  // namespace wendro
