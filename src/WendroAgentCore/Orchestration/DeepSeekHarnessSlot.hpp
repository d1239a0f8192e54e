#pragma once

// DeepSeek Harness in the orchestration: the connector over the dsh home (~/.dsh) with its
// embedded ACP agent, and its message reader, which reads through the connector while it exists.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

#include <functional>
#include <memory>

namespace wendro {

AgentSlot deepSeekHarnessSlot();

}  // namespace wendro
