#pragma once

// Claude Code in the orchestration: its connector on the host's parts, the upgrade of hooks an
// older version installed, and its message reader.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

#include <memory>

namespace wendro {

AgentSlot claudeCodeSlot();
std::shared_ptr<MessageReader> claudeMessageReader(const HostParts& parts);

}  // namespace wendro
