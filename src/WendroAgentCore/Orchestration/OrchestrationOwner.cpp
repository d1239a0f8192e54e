#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"

#include "WendroAgentCore/Host/AgentHost.hpp"

namespace wendro {

boost::asio::awaitable<void> refreshHost(std::weak_ptr<AgentHost> weak) {
    if (auto host = weak.lock()) co_await host->status().refresh();
}

}  // namespace wendro
