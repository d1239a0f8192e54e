#include "WendroConnectors/Dsh/DeepSeekHarnessSlot.hpp"

#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroConnectors/Dsh/DshConnector.hpp"

namespace wendro {

namespace {

class DeepSeekHarnessConnection final : public AgentConnection, public EmbeddedAgentHost {
public:
    explicit DeepSeekHarnessConnection(std::shared_ptr<DshConnector> connector) : connector_(std::move(connector)) {}

    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> start() override {
        connector_->start();
        co_return;
    }
    // Stops its loop, web link and embedded agent; it can be started again.
    asio::awaitable<void> stop() override { return connector_->stop(); }
    asio::awaitable<void> stopEmbeddedAgent() override { return connector_->stopEmbeddedAcp(); }
    asio::awaitable<void> shutdown() override { return connector_->shutdown(); }
    asio::awaitable<void> reportHealth() override { return connector_->reportHealth(); }
    asio::awaitable<std::optional<int>> webPort() override { co_return connector_->webPort(); }

private:
    std::shared_ptr<DshConnector> connector_;
};

using ConnectorBox = LockedValue<std::weak_ptr<DshConnector>>;

}  // namespace

AgentSlot deepSeekHarnessSlot() {
    auto box = std::make_shared<ConnectorBox>();
    AgentSlot slot;
    slot.life = AgentSlot::Life::local;
    slot.make = [box](const ConnectorParts& host, ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        Clock* clock = host.clock;
        DshConnector::Options o;
        o.store = host.connectorStore;
        o.home = DshPaths::homeUnder(host.home.string());
        // The presence check detects again each time it runs; the connector reads its latest answer.
        o.installation = [] { return DshInstallationProbe::shared().current(); };
        o.tools = host.tools();
        o.registry = host.taskContexts;
        o.archive = std::make_shared<AcpSessionArchive>(DshPaths::sessionArchiveUnder(host.dataFolder.string()), *clock);
        o.transcriptRunner = DshTranscriptDecoder::defaultRunner(host.blockingPool);
        o.clientVersion = AgentIdentity::defaultAppVersion();
        o.clock = clock;
        o.onHealth = std::move(context.health);
        o.pool = host.blockingPool;
        o.homeDirectory = host.home.string();
        o.baseEnvironment = PlatformProcess::currentEnvironment();
        // The web-host link: the host's RPC over the one URL session, its multiplexer over the
        // host's local WebSocket transport, running hosts found in /proc.
        if (host.localWebSocketTransport) {
            o.http = std::make_shared<URLSessionDshHTTPTransport>(*host.urlSession);
            o.webSocket = host.localWebSocketTransport();
        }
        auto connector = DshConnector::make(host.executor, std::move(o));
        box->set(connector);
        return std::make_shared<DeepSeekHarnessConnection>(std::move(connector));
    };
    slot.reader = [box](const ConnectorParts&) -> std::shared_ptr<MessageReader> {
        return std::make_shared<DshMessageReader>([box] { return box->get().lock(); });
    };
    return slot;
}

}  // namespace wendro
