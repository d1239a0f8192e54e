#pragma once

// The connectors this program is built with, and the connector rows the daemon shows for them,
// both read off the table of built-in agents.

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"
#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

#include <string>
#include <vector>

namespace wendro {

// Each row's slot, then the local tool API.
ConnectorSlots builtInConnectorSlots(const std::vector<BuiltInAgent>& agents = builtInAgents());
// The rows' slots as builtInConnectorSlots makes them, made once: for what asks their extensions
// without running them (the admin settings, the command line).
const std::vector<AgentSlot>& builtInAgentSlots();

// One descriptor for each row with a presence probe; an agent whose connector this build lacks
// may be found, but its row never says that tasks can start on it. Each probe holds its own
// copy of `where`.
std::vector<ConnectorDescriptor> connectorDescriptors(const ConnectorSlots& slots, const AgentPresence::Context& where,
                                                      const std::vector<BuiltInAgent>& agents = builtInAgents());

// Every row's watched paths, each once, in the rows' order.
std::vector<std::string> presenceWatchedPaths(const AgentPresence::Context& where,
                                              const std::vector<BuiltInAgent>& agents = builtInAgents());

}  // namespace wendro
