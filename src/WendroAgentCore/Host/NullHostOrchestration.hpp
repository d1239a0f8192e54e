#pragma once

// The orchestration of a host without connectors or services: every step does nothing. For
// tests of the host core, and as the base of their fakes.

#include "WendroAgentCore/Host/HostOrchestration.hpp"

namespace wendro {

class NullHostOrchestration : public HostOrchestration {
public:
    void attach(const std::shared_ptr<OrchestratedHost>&) override {}
    asio::awaitable<void> startServices() override { co_return; }
    void reconcileConnectors() override {}
    void reconcileSessionConnectors() override {}
    void stopGatedConnectors() override {}
    asio::awaitable<void> updatePermissionInspector() override { co_return; }
    asio::awaitable<void> updateRemoteControlHooks() override { co_return; }
    asio::awaitable<void> stopServices() override { co_return; }
    asio::awaitable<void> refreshProbes() override { co_return; }
    asio::awaitable<void> reportConnectorHealth() override { co_return; }
    asio::awaitable<void> discoverAgents() override { co_return; }
    asio::awaitable<void> refreshHistories() override { co_return; }
    void recheckAgentConnectors() override {}
    asio::awaitable<void> refreshSessionLists() override { co_return; }
    asio::awaitable<void> awaitTransition(ConnectorKind) override { co_return; }
    void setRemoteControlKey(std::optional<std::string>, std::optional<PairKey>) override {}
    asio::awaitable<ConnectorReadings> readConnectors() override { co_return ConnectorReadings{}; }
    asio::awaitable<void> closeAllTerminals() override { co_return; }
    std::optional<std::int64_t> liveTerminalCount() override { return std::nullopt; }
    void dropPhoneSessions() override {}
};

}  // namespace wendro
