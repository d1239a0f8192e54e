#pragma once

// The loopback tool server that agents call back into: built and started once at start-up, in
// a task of its own; its address reaches the agents through the tools configuration, which the
// stop clears. Lives on the main context.

#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace wendro {

class ToolServerRunner {
public:
    ToolServerRunner(OrchestrationOwner& owner, const HostParts& parts, const ConnectorSlots& slots)
        : owner_(owner), parts_(parts), slots_(slots) {}

    // Nothing when it runs, the host shuts down or there is no tool API; `self` is this part as
    // its owner's lifetime holds it.
    void startToolServer(std::weak_ptr<ToolServerRunner> self, ToolAPIHost toolHost);
    boost::asio::awaitable<void> stop();
    const std::shared_ptr<LocalHookServer>& toolServer() const { return toolServer_; }

private:
    static boost::asio::awaitable<void> runToolServer(std::weak_ptr<ToolServerRunner> weak,
                                                      std::shared_ptr<LocalHookServer> server);

    OrchestrationOwner& owner_;
    const HostParts& parts_;
    const ConnectorSlots& slots_;
    std::shared_ptr<LocalHookServer> toolServer_;
};

}  // namespace wendro
