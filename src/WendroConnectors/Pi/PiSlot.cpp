#include "WendroConnectors/Pi/PiSlot.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Pi/PiConnector.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiSessionSource.hpp"

namespace wendro {

namespace {

// Stopping ends the turns in progress and returns once their processes are gone.
class PiRunConnection final : public AgentConnection {
public:
    explicit PiRunConnection(std::shared_ptr<PiConnector> connector) : connector_(std::move(connector)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> stop() override { co_await connector_->stopAll(); }

private:
    std::shared_ptr<PiConnector> connector_;
};

}  // namespace

AgentSlot piSlot() {
    AgentSlot slot;
    slot.life = AgentSlot::Life::perTurn;
    slot.make = [](const ConnectorParts& parts, ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        PiConnector::Dependencies d;
        d.store = parts.connectorStore;
        const std::string home = parts.home.string();
        d.paths = [home] { return PiPaths::underHome(home); };
        d.binary = [] { return PiPaths::locateExecutable(); };
        d.launcher = std::make_shared<PiSubprocessLauncher>(parts.executor, *parts.clock);
        d.clock = parts.clock;
        d.tools = parts.tools();
        d.registry = parts.taskContexts;
        d.directoryProbe = DirectoryProbe(DirectoryProbe::connectorCheckSeconds, home, *parts.clock);
        d.pool = parts.blockingPool;
        d.onRunFinished = std::move(context.sessionsChanged);
        return std::make_shared<PiRunConnection>(PiConnector::create(parts.executor, std::move(d)));
    };
    slot.sessions = [](const ConnectorParts& parts) -> SessionSourceProvider {
        Clock* clock = parts.clock;
        auto source = std::make_shared<PiSessionSource>(
            PiSessionReader(PiPaths::underHome(parts.home.string()), [clock] { return clock->now(); }));
        return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    slot.reader = piMessageReader;
    return slot;
}

std::shared_ptr<MessageReader> piMessageReader(const ConnectorParts& parts) {
    const std::string home = parts.home.string();
    return std::make_shared<PiMessageReader>([home] { return PiPaths::underHome(home); }, parts.blockingPool);
}

}  // namespace wendro
