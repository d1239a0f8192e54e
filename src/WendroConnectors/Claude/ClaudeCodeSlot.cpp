#include "WendroConnectors/Claude/ClaudeCodeSlot.hpp"

#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectors/Claude/ClaudeConnector.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Claude/ClaudeHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"

namespace wendro {

namespace {

class ClaudeCodeConnection final : public AgentConnection, public HookEndpoint {
public:
    explicit ClaudeCodeConnection(std::shared_ptr<ClaudeConnector> connector) : connector_(std::move(connector)) {}

    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) override {
        return connector_->handleHookRequest(std::move(request));
    }
    // The first scan of the sessions on the computer; the connector repeats it by itself.
    asio::awaitable<void> start() override { return connector_->sweepComputerSessions(); }
    // Answers every held request, ends its own processes and its periodic work; returns once
    // they are gone (a claude that ignores SIGTERM is killed after a grace).
    asio::awaitable<void> stop() override { co_await connector_->shutdown(); }

private:
    std::shared_ptr<ClaudeConnector> connector_;
};

// In the default Claude home, calling back into the hook server's support folder.
std::optional<std::string> setHooksInstalled(bool install) {
    const std::string home = ClaudePaths::defaultClaudeHome();
    const std::string support = LocalHookServer::defaultSupportDirectory().string();
    try {
        if (install)
            ClaudeHookInstaller::install(home, support);
        else
            ClaudeHookInstaller::uninstall(home, support);
        return std::nullopt;
    } catch (const std::exception& error) {
        logger(LogArea::model).error("claude hooks ", logPublic(install ? "install" : "uninstall"), " failed: ",
                                     logPublic(std::string(error.what())));
        return std::string(install ? "安装 Claude hooks 失败：" : "卸载 Claude hooks 失败：") + error.what();
    }
}

}  // namespace

AgentSlot claudeCodeSlot() {
    AgentSlot slot;
    slot.life = AgentSlot::Life::gated;
    slot.make = [](const ConnectorParts& parts, ConnectorContext) -> std::shared_ptr<AgentConnection> {
        ClaudeConnector::Dependencies d;
        d.store = parts.connectorStore;
        d.paths = ClaudePaths::standard();
        d.binary = [] { return ClaudePaths::findExecutable(); };
        d.directoryProbe = DirectoryProbe(DirectoryProbe::connectorCheckSeconds, parts.home.string(), *parts.clock);
        d.clock = parts.clock;
        d.tools = parts.tools();
        d.registry = parts.taskContexts;
        d.pool = parts.blockingPool;
        return std::make_shared<ClaudeCodeConnection>(ClaudeConnector::create(parts.executor, std::move(d)));
    };
    AgentHooks hooks;
    hooks.upgrade = [](const ConnectorParts& parts) {
        return ClaudeHookInstaller::upgradeIfInstalled(ClaudePaths::defaultClaudeHome(), parts.dataFolder.string());
    };
    hooks.setInstalled = setHooksInstalled;
    hooks.server = makeClaudeHookServer;
    slot.extensions.push_back(std::make_shared<const AgentHooks>(std::move(hooks)));
    slot.reader = claudeMessageReader;
    return slot;
}

std::shared_ptr<MessageReader> claudeMessageReader(const ConnectorParts& parts) {
    return std::make_shared<ClaudeMessageReader>([] { return ClaudePaths::standard(); }, parts.blockingPool);
}

}  // namespace wendro
