#pragma once

// DeepSeek Harness in the orchestration: the connector over the dsh home (~/.dsh) with its
// embedded ACP agent, and its message reader, which reads through the connector while it exists.

#include "WendroAgentCore/Orchestration/AgentSlot.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace wendro {

// Its embedded agent and the web host it is linked to.
class DshWebHost {
public:
    virtual ~DshWebHost() = default;
    virtual asio::awaitable<void> stopEmbeddedAcp() = 0;
    virtual asio::awaitable<std::optional<int>> webPort() = 0;
};

AgentSlot deepSeekHarnessSlot();

}  // namespace wendro
