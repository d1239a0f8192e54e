#pragma once

// What the host offers an agent's connector when its slot builds it: the main context and its
// clock, the one URL session, the task store as connectors see it, the connector registry and
// the dispatcher, the task tool tokens, the pool for blocking work, the boxes read from any
// thread (the agents' tool environment, the agent home the settings name), where the host keeps
// its files, and the links to local agent hosts. The host's own services are not in it.

#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class BlockingPool;
class Clock;
class CommandDispatcher;
class ConnectorRegistry;
class ConnectorStore;
class TaskContextRegistry;
class URLSession;
class WebSocketTransport;

using ToolsConfigurationBox = LockedValue<std::optional<AgentToolsConfiguration>>;

struct ConnectorParts {
    boost::asio::any_io_executor executor;  // the main context
    Clock* clock = nullptr;
    URLSession* urlSession = nullptr;  // the process's one session for HTTP(S) transfers
    std::shared_ptr<ConnectorStore> connectorStore;
    std::shared_ptr<ConnectorRegistry> registry;
    std::shared_ptr<CommandDispatcher> dispatcher;
    std::shared_ptr<TaskContextRegistry> taskContexts;
    std::shared_ptr<BlockingPool> blockingPool;
    std::shared_ptr<ToolsConfigurationBox> toolsConfiguration;
    // The agent home folder the host's settings name, "~" expanded; it changes while the host runs.
    std::shared_ptr<LockedValue<std::string>> agentHome;
    std::filesystem::path home;        // the user's home folder
    std::filesystem::path dataFolder;  // the host data folder ($XDG_DATA_HOME/wendro)
    // The daemon's private runtime folder, its admin socket's; empty: none (no file an agent reads
    // by path can be made).
    std::filesystem::path runtimeFolder;
    // What this computer is and offers, as the task store tells the phone.
    HostIdentity host = HostIdentity::thisComputer();
    std::optional<std::string> toolsCLIPath;  // the `wendro` program agents call back into
    // WebSockets to local agent hosts; none: no such link.
    std::function<std::shared_ptr<WebSocketTransport>()> localWebSocketTransport;

    // The tool environment in effect, read under its lock at each call; none until the tool
    // server listens and after it stopped.
    std::function<std::optional<AgentToolsConfiguration>()> tools() const {
        return [box = toolsConfiguration] { return box->get(); };
    }
    std::function<std::string()> agentHomeFolder() const {
        return [box = agentHome] { return box->get(); };
    }
};

}  // namespace wendro
