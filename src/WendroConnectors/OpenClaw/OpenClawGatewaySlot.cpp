#include "WendroConnectors/OpenClaw/OpenClawGatewaySlot.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroConnectors/OpenClaw/OpenClawConnector.hpp"
#include "WendroConnectors/OpenClaw/OpenClawMessageReader.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"

#include "WendroVersion.hpp"

namespace wendro {

namespace {

class OpenClawGatewayConnection final : public AgentConnection {
public:
    explicit OpenClawGatewayConnection(std::shared_ptr<OpenClawConnector> connector) : connector_(std::move(connector)) {}

    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> start() override {
        connector_->start();
        co_return;
    }
    asio::awaitable<void> stop() override { return connector_->shutdown(); }
    asio::awaitable<void> reportHealth() override { return connector_->reportHealth(); }

private:
    std::shared_ptr<OpenClawConnector> connector_;
};

// Read afresh for every connection attempt, from ~/.openclaw and the process environment.
OpenClawConfig currentConfig() { return OpenClawConfig::load(OpenClawPaths(), PlatformProcess::currentEnvironment()); }

using ConnectorBox = LockedValue<std::weak_ptr<OpenClawConnector>>;

}  // namespace

AgentSlot openClawGatewaySlot() {
    auto box = std::make_shared<ConnectorBox>();
    AgentSlot slot;
    slot.life = AgentSlot::Life::gateway;
    slot.make = [box](const ConnectorParts& host, ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        if (!host.localWebSocketTransport) return nullptr;
        auto connector = OpenClawConnector::create(host.executor, host.connectorStore, currentConfig,
                                                   host.localWebSocketTransport(), programVersion, std::move(context.health),
                                                   *host.clock, OpenClawConnector::Timing{});
        box->set(connector);
        return std::make_shared<OpenClawGatewayConnection>(std::move(connector));
    };
    slot.reader = [box](const ConnectorParts& host) -> std::shared_ptr<MessageReader> {
        if (!host.localWebSocketTransport) return nullptr;
        auto lookup = [box] { return box->get().lock(); };
        return OpenClawMessageReader::make(host.executor, std::move(lookup), currentConfig, host.localWebSocketTransport(),
                                           programVersion, *host.clock);
    };
    return slot;
}

}  // namespace wendro
