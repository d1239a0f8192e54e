#pragma once

// The ACP slot: the hub of every discovered ACP agent, with its discovery (at start-up and after
// each change of the manifest folder), the manifest watcher and the reverse socket.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

namespace wendro {

AgentSlot acpHubSlot();

}  // namespace wendro
