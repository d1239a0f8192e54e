#include "WendroConnectors/Hermes/HermesSlot.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Hermes/HermesConnector.hpp"
#include "WendroConnectors/Hermes/HermesMessageReader.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/Hermes/HermesStateReader.hpp"

namespace wendro {

namespace {

class HermesRunConnection final : public AgentConnection {
public:
    explicit HermesRunConnection(std::shared_ptr<HermesConnector> connector) : connector_(std::move(connector)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> stop() override { co_await connector_->terminateRuns(); }

private:
    std::shared_ptr<HermesConnector> connector_;
};

HermesPaths hermesPaths(const ConnectorParts& parts) { return HermesPaths::underHome(parts.home.string()); }

}  // namespace

AgentSlot hermesSlot() {
    AgentSlot slot;
    slot.life = AgentSlot::Life::perTurn;
    slot.make = [](const ConnectorParts& parts, ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        HermesConnector::Dependencies d;
        d.store = parts.connectorStore;
        const std::string home = parts.home.string();
        d.paths = [paths = hermesPaths(parts)] { return paths; };
        d.binary = [] { return HermesPaths::locateExecutable(); };
        d.launcher = std::make_shared<HermesSubprocessLauncher>(parts.executor, *parts.clock);
        d.directoryProbe = DirectoryProbe(DirectoryProbe::connectorCheckSeconds, home, *parts.clock);
        d.clock = parts.clock;
        d.tools = parts.tools();
        d.registry = parts.taskContexts;
        d.onRunFinished = std::move(context.sessionsChanged);
        d.pool = parts.blockingPool;
        d.homeDirectory = home;
        return std::make_shared<HermesRunConnection>(HermesConnector::create(parts.executor, std::move(d)));
    };
    slot.sessions = [](const ConnectorParts& parts) -> SessionSourceProvider {
        Clock* clock = parts.clock;
        auto source = std::make_shared<HermesStateSource>(hermesPaths(parts), parts.home.string(),
                                                          [clock] { return clock->now(); });
        return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    slot.reader = hermesMessageReader;
    return slot;
}

std::shared_ptr<MessageReader> hermesMessageReader(const ConnectorParts& parts) {
    return std::make_shared<HermesMessageReader>([paths = hermesPaths(parts)] { return paths; }, parts.blockingPool);
}

}  // namespace wendro
