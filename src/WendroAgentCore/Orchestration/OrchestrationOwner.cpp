#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"

#include "WendroAgentCore/Host/OrchestratedHost.hpp"

namespace wendro {

boost::asio::awaitable<void> refreshHost(std::weak_ptr<OrchestratedHost> weak) {
    if (auto host = weak.lock()) co_await host->refresh();
}

}  // namespace wendro
