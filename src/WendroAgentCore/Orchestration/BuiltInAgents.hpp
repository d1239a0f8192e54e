#pragma once

// The table of the agents this program is built with: one row an agent, and everything that
// would otherwise keep its own list of kinds asks it. An agent's facts live in its own folder
// under WendroConnectors; its row only points at them.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

// Codex, Claude Code, Hermes, Pi, OpenClaw, DeepSeek Harness, then the ACP agents.
const std::vector<BuiltInAgent>& builtInAgents();

// The agent's row; none for a kind the table lacks.
const BuiltInAgent* builtInAgent(ConnectorKind kind, const std::vector<BuiltInAgent>& agents = builtInAgents());

// Each row's capabilities by kind.
AgentCapabilityTable agentCapabilities(const std::vector<BuiltInAgent>& agents = builtInAgents());
// Each row's notification name by kind, for the rows that have one.
std::map<ConnectorKind, std::string> agentNotificationNames(const std::vector<BuiltInAgent>& agents = builtInAgents());

// None when the agent has no resume command, its program is not found, or the task id holds no
// usable session id. Blocks on file-system look-ups.
std::optional<DesktopResumeCommand> desktopResumeCommand(const TaskRecord& task, const DesktopResume::Finders& finders = {},
                                                         const std::vector<BuiltInAgent>& agents = builtInAgents());

}  // namespace wendro
