#pragma once

// The pieces the host assembly builds once and hands to the orchestration and, through it, to
// every connector: one task store with its connector registry, one command dispatcher, one
// registry of task tool tokens, one pool for blocking work, and the boxes that connectors read
// from any thread (the tool environment of agents, the Codex home folder).

#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"
#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class PermissionInspection;
class PreviewManager;
class WorkspaceService;

class AttachmentInbox;
class BlockingPool;
class PreviewTunnelTransport;
class WebSocketTransport;
class CommandDispatcher;
class ConnectorStore;
class ConnectorRegistry;
class TaskContextRegistry;
class TaskStore;
class URLSession;

using ToolsConfigurationBox = LockedValue<std::optional<AgentToolsConfiguration>>;

// Where the host keeps its files. Each is optional so that a caller can switch a feature off.
struct HostFiles {
    std::filesystem::path home;        // the user's home folder
    std::filesystem::path dataFolder;  // the host data folder ($XDG_DATA_HOME/wendro)
    std::optional<std::filesystem::path> artifacts;
    std::optional<std::filesystem::path> phoneTasks;
    std::optional<std::filesystem::path> autoApprove;
    std::optional<std::filesystem::path> hiddenTasks;
    std::optional<std::filesystem::path> worktrees;
    std::optional<std::filesystem::path> wendroWorktrees;
    std::optional<std::filesystem::path> attachmentIndex;
    std::optional<std::filesystem::path> attachmentInbox;
    std::optional<std::filesystem::path> fileFetchIndex;
    std::optional<std::filesystem::path> acpSessions;
    std::optional<std::filesystem::path> acpManifestDirectory;
    std::optional<std::string> acpSocketPath;
    std::optional<std::filesystem::path> dshHome;
    std::optional<std::filesystem::path> dshSessions;
    std::optional<std::filesystem::path> codexBridgeFolder;
    std::optional<std::filesystem::path> workspaceReplayFloor;
    std::optional<std::filesystem::path> workspaceUploads;

    // Every location under a data folder and a home folder, as the daemon uses them.
    static HostFiles standard(const std::filesystem::path& dataFolder, const std::filesystem::path& home);
};

struct HostParts {
    boost::asio::any_io_executor executor;  // the main context
    Clock* clock = nullptr;
    URLSession* urlSession = nullptr;  // the process's one session for HTTP(S) transfers
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ConnectorStore> connectorStore;  // the same store as connectors see it
    std::shared_ptr<ConnectorRegistry> registry;
    std::shared_ptr<CommandDispatcher> dispatcher;
    std::shared_ptr<TaskContextRegistry> taskContexts;
    std::shared_ptr<BlockingPool> blockingPool;
    std::shared_ptr<ToolsConfigurationBox> toolsConfiguration;
    std::shared_ptr<LockedValue<std::string>> codexHome;  // "~" expanded
    std::shared_ptr<HostSettingsAccess> settings;
    HostFiles files;
    // What this computer is and offers, as the task store tells the phone.
    HostIdentity host = HostIdentity::thisComputer();
    std::optional<std::string> toolsCLIPath;  // the `wendro` program agents call back into
    // WebSockets to local agent hosts (OpenClaw, DeepSeek Harness web hosts); none: no such link.
    std::function<std::shared_ptr<WebSocketTransport>()> localWebSocketTransport;
    // Relay tunnels of previews and the workspace; none: no previews and no workspace.
    std::function<std::shared_ptr<PreviewTunnelTransport>()> previewTunnelTransport;
    // The host's relay credentials at the time of the call, read on the main context; none while
    // it holds none or is gone. For services that call the relay (artifact uploads).
    std::function<boost::asio::awaitable<std::optional<RelayCredentials>>()> relayCredentials;
    // The phone's terminals start through it; none: no workspace service and no terminals.
    std::optional<PseudoTerminalFactory> terminalFactory;
    // The pictures phones sent, cleaned up from start-up on; none: no inbox folder.
    std::shared_ptr<AttachmentInbox> inbox;
    // Preview tunnels (the tool API's previews, the workspace's own); none without a tunnel
    // transport. The orchestration hears each preview that ends.
    std::shared_ptr<PreviewManager> previews;
    // The phone's workspace (files, terminals, remote control); none without terminals or previews.
    std::shared_ptr<WorkspaceService> workspace;
    // The system permission dialogs the phone is shown.
    std::shared_ptr<PermissionInspection> permissions;

    // The tool environment in effect, read under its lock at each call; none until the tool
    // server listens and after it stopped.
    std::function<std::optional<AgentToolsConfiguration>()> tools() const {
        return [box = toolsConfiguration] { return box->get(); };
    }
    std::function<std::string()> codexHomeFolder() const {
        return [box = codexHome] { return box->get(); };
    }
};

}  // namespace wendro
