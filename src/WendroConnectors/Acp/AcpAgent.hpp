#pragma once

// The row of the ACP agents in the table of built-in agents: one row for all of them, each found
// by discovery and going by its own name.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"
#include "WendroConnectors/Acp/AcpHubSlot.hpp"

namespace wendro {

// `databases`: the own session databases of the ACP agents that keep one.
BuiltInAgent acpAgent(AcpSessionDatabases databases = {});

}  // namespace wendro
