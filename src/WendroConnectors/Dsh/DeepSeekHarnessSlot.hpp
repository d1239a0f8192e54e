#pragma once

// DeepSeek Harness in the host's orchestration: the connector over the dsh home (~/.dsh) with its
// embedded ACP agent, and its message reader, which reads through the connector while it exists.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

namespace wendro {

AgentSlot deepSeekHarnessSlot();

}  // namespace wendro
