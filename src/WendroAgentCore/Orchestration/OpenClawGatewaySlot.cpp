#include "WendroAgentCore/Orchestration/OpenClawGatewaySlot.hpp"

#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroConnectors/OpenClaw/OpenClawConnector.hpp"
#include "WendroConnectors/OpenClaw/OpenClawMessageReader.hpp"
#include "WendroVersion.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"

namespace wendro {

namespace {

class OpenClawGatewayConnection final : public GatewayConnection {
public:
    explicit OpenClawGatewayConnection(std::shared_ptr<OpenClawConnector> connector) : connector_(std::move(connector)) {}

    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    void start() override { connector_->start(); }
    void stop() override { connector_->stop(); }
    asio::awaitable<void> reportHealth() override { return connector_->reportHealth(); }

private:
    std::shared_ptr<OpenClawConnector> connector_;
};

// Read afresh for every connection attempt, from ~/.openclaw and the process environment.
OpenClawConfig currentConfig() { return OpenClawConfig::load(OpenClawPaths(), PlatformProcess::currentEnvironment()); }

using ConnectorBox = LockedValue<std::weak_ptr<OpenClawConnector>>;

}  // namespace

OpenClawParts openClawGatewayParts() {
    auto box = std::make_shared<ConnectorBox>();
    OpenClawParts parts;
    parts.slot.make = [box](const HostParts& host, ConnectorHealthCallback health) -> std::shared_ptr<GatewayConnection> {
        if (!host.localWebSocketTransport) return nullptr;
        auto connector = OpenClawConnector::create(host.executor, host.store, currentConfig,
                                                   host.localWebSocketTransport(), programVersion, std::move(health),
                                                   *host.clock, OpenClawConnector::Timing{});
        box->set(connector);
        return std::make_shared<OpenClawGatewayConnection>(std::move(connector));
    };
    parts.reader = [box](const HostParts& host) -> std::shared_ptr<MessageReader> {
        if (!host.localWebSocketTransport) return nullptr;
        auto lookup = [box] { return box->get().lock(); };
        return OpenClawMessageReader::make(host.executor, std::move(lookup), currentConfig,
                                           host.localWebSocketTransport(), programVersion, *host.clock);
    };
    return parts;
}

}  // namespace wendro
