#pragma once

// One Claude session as the connector knows it, whatever its source: a phone turn, a hook event
// of a session at the computer, or a transcript read at start-up.

#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace wendro {

struct ClaudeSession {
    using Time = std::chrono::system_clock::time_point;

    std::string sessionID;
    std::string projectPath;
    std::string title;
    ClaudeTitleSource titleSource = ClaudeTitleSource::placeholder;
    TaskStatus status = TaskStatus::running;
    TaskOrigin origin = TaskOrigin::desktop;
    std::optional<std::string> lastMessage;
    std::optional<PendingRequest> pendingRequest;
    std::string startedAt;
    std::string updatedAt;
    std::optional<std::string> transcriptPath;
    std::optional<Time> turnStartedAt;
    std::optional<std::string> model;
    std::optional<std::string> chosenModel;
    std::optional<std::string> chosenEffort;
    std::optional<FailureDiagnosis> failureDiagnosis;
    bool operator==(const ClaudeSession&) const = default;
};

}  // namespace wendro
