#include "WendroAgentCore/Orchestration/RunAgentSlots.hpp"

#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroConnectorKit/Dispatch/DirectoryProbe.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Hermes/HermesConnector.hpp"
#include "WendroConnectors/Hermes/HermesMessageReader.hpp"
#include "WendroConnectors/Hermes/HermesStateReader.hpp"
#include "WendroConnectors/Pi/PiConnector.hpp"
#include "WendroConnectors/Pi/PiSessionSource.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Hermes/HermesPaths.hpp"

namespace wendro {

namespace {

// The folder-check time limit of the dispatcher's own probe.
constexpr double directoryCheckSeconds = 2.0;

// Stopping ends the turns in progress and returns once their processes are gone.
class PiRunConnection final : public AgentConnection {
public:
    explicit PiRunConnection(std::shared_ptr<PiConnector> connector) : connector_(std::move(connector)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> stop() override {
        co_await connector_->stopAll();
    }

private:
    std::shared_ptr<PiConnector> connector_;
};

class HermesRunConnection final : public AgentConnection {
public:
    explicit HermesRunConnection(std::shared_ptr<HermesConnector> connector) : connector_(std::move(connector)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> stop() override {
        co_await connector_->terminateRuns();
    }

private:
    std::shared_ptr<HermesConnector> connector_;
};

std::string hermesHome(const HostParts& parts) { return parts.files.home.string() + "/.hermes"; }

}  // namespace

AgentSlot piSlot() {
    AgentSlot slot;
    slot.life = AgentSlot::Life::perTurn;
    slot.make = [](const HostParts& parts, ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        PiConnector::Dependencies d;
        d.store = parts.connectorStore;
        const std::string home = parts.files.home.string();
        d.paths = [home] { return PiPaths(home + "/.pi/agent"); };
        d.binary = [] { return PiPaths::locateExecutable(); };
        d.launcher = std::make_shared<PiSubprocessLauncher>(parts.executor, *parts.clock);
        d.clock = parts.clock;
        d.tools = parts.tools();
        d.registry = parts.taskContexts;
        d.directoryProbe = DirectoryProbe(directoryCheckSeconds, home, *parts.clock);
        d.pool = parts.blockingPool;
        d.onRunFinished = std::move(context.sessionsChanged);
        return std::make_shared<PiRunConnection>(PiConnector::create(parts.executor, std::move(d)));
    };
    slot.sessions = [](const HostParts& parts) -> SessionSourceProvider {
        Clock* clock = parts.clock;
        auto source = std::make_shared<PiSessionSource>(
            PiSessionReader(PiPaths(parts.files.home.string() + "/.pi/agent"), [clock] { return clock->now(); }));
        return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    slot.reader = piMessageReader;
    return slot;
}

std::shared_ptr<MessageReader> piMessageReader(const HostParts& parts) {
    const std::string home = parts.files.home.string();
    return std::make_shared<PiMessageReader>([home] { return PiPaths(home + "/.pi/agent"); }, parts.blockingPool);
}

AgentSlot hermesSlot() {
    AgentSlot slot;
    slot.life = AgentSlot::Life::perTurn;
    slot.make = [](const HostParts& parts, ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        HermesConnector::Dependencies d;
        d.store = parts.connectorStore;
        const std::string home = parts.files.home.string();
        d.paths = [folder = hermesHome(parts)] { return HermesPaths(folder); };
        d.binary = [] { return HermesPaths::locateExecutable(); };
        d.launcher = std::make_shared<HermesSubprocessLauncher>(parts.executor, *parts.clock);
        d.directoryProbe = DirectoryProbe(directoryCheckSeconds, home, *parts.clock);
        d.clock = parts.clock;
        d.tools = parts.tools();
        d.registry = parts.taskContexts;
        d.onRunFinished = std::move(context.sessionsChanged);
        d.pool = parts.blockingPool;
        d.homeDirectory = home;
        return std::make_shared<HermesRunConnection>(HermesConnector::create(parts.executor, std::move(d)));
    };
    slot.sessions = [](const HostParts& parts) -> SessionSourceProvider {
        Clock* clock = parts.clock;
        auto source = std::make_shared<HermesStateSource>(HermesPaths(hermesHome(parts)), parts.files.home.string(),
                                                          [clock] { return clock->now(); });
        return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    slot.reader = hermesMessageReader;
    return slot;
}

std::shared_ptr<MessageReader> hermesMessageReader(const HostParts& parts) {
    return std::make_shared<HermesMessageReader>([folder = hermesHome(parts)] { return HermesPaths(folder); },
                                                 parts.blockingPool);
}

}  // namespace wendro
