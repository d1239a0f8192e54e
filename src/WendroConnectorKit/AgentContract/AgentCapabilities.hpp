#pragma once

// What the phone may ask of an agent beyond starting and continuing its tasks. The table of
// built-in agents holds one an agent, and the composition root hands them to whoever checks a
// command against them; a kind without a row can do none of it.

#include "WendroProtocol/AgentInfo.hpp"

#include <map>

namespace wendro {

struct AgentCapabilities {
    // Takes the phone's automatic approval switch.
    bool autoApprove = false;
    // Takes images with a prompt.
    bool images = false;
    // Deletes its sessions from the computer.
    bool deletesDesktopSessions = false;
    // Starts a task without a folder in its own workspace; the others start an empty one in the home folder.
    bool startsWithoutFolder = false;
    bool operator==(const AgentCapabilities&) const = default;
};

using AgentCapabilityTable = std::map<ConnectorKind, AgentCapabilities>;

}  // namespace wendro
