#pragma once

// What the program knows of one agent it is built with: its row in the table of built-in
// agents. Each agent's folder under WendroConnectors returns its own.

#include "WendroConnectorKit/AgentContract/AgentCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentPresence.hpp"
#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct AgentSlot;

struct BuiltInAgent {
    ConnectorKind kind = ConnectorKind::codex;
    std::string displayName{};
    bool defaultEnabled = true;
    bool reportsWhenUnavailable = false;
    // Whether it is on this computer; empty: no row of its own (each ACP agent has one).
    std::function<ConnectorProbe(const AgentPresence::Context&)> presence{};
    // Where a change can change its presence or where its program is found; watched while the
    // daemon runs. Empty: nothing of its own.
    std::function<std::vector<std::string>(const AgentPresence::Context&)> watched{};
    // Its program; empty: not found by the executable search.
    std::function<std::optional<std::string>(const FileSystemAccess&)> locate{};
    // The agent whose program `locate` finds, where the row stands for more than one; empty:
    // the row's own name.
    std::string locatedAgentName{};
    const std::string& locatedName() const { return locatedAgentName.empty() ? displayName : locatedAgentName; }
    // The command that continues one of its tasks at the computer, given its program; empty:
    // it has none.
    std::function<std::optional<DesktopResumeCommand>(const TaskRecord&, const std::string& program,
                                                      const DesktopResume::Finders&)>
        resume{};
    // Whether the host's terminal offers to continue its tasks at the computer.
    bool resumesAtComputer = false;
    // Its connector's slot (the kind is the row's); empty: this build has no connector for it.
    std::function<AgentSlot()> slot{};
    // Where its connector stops when the daemon ends, lowest first; its starts and stops in
    // flight are awaited in the same order.
    int shutdownOrder = 0;
    // What the phone may ask of it beyond a start and a follow-up.
    AgentCapabilities capabilities{};
    // What notifications call it; empty: each ACP agent goes by its own name.
    std::string notificationName{};
    // Whether its presence reads the agent home the host keeps current.
    bool readsAgentHome = false;
};

}  // namespace wendro
