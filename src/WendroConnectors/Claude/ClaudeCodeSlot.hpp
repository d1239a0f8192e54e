#pragma once

// Claude Code in the host's orchestration: its connector on the parts the host offers, the
// requests of its hooks (its connection is a HookEndpoint), this program's hooks in its settings
// (the slot's AgentHooks) and its message reader.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

#include <memory>

namespace wendro {

AgentSlot claudeCodeSlot();
std::shared_ptr<MessageReader> claudeMessageReader(const ConnectorParts& parts);

}  // namespace wendro
