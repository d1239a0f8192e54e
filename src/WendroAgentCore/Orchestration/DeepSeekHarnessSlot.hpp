#pragma once

// DeepSeek Harness in the orchestration: the connector over the dsh home (~/.dsh) with its
// embedded ACP agent, and its message reader, which reads through the connector while it exists.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

#include <functional>
#include <memory>

namespace wendro {

struct DeepSeekHarnessParts {
    DshSlot slot;
    std::function<std::shared_ptr<MessageReader>(const HostParts&)> reader;
};

DeepSeekHarnessParts deepSeekHarnessParts();

}  // namespace wendro
