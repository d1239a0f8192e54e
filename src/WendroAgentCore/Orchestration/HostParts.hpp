#pragma once

// The pieces the host assembly builds once and hands to the orchestration: what every connector
// is offered (ConnectorParts), and the host's own services beside them (the task store itself,
// the settings, previews, the workspace, terminals, permission dialogs, relay credentials).

#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"
#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class PermissionInspection;
class PreviewManager;
class WorkspaceService;

class AttachmentInbox;
class PreviewTunnelTransport;
class TaskStore;

// Where the host keeps its files. Each is optional so that a caller can switch a feature off.
struct HostFiles {
    std::filesystem::path home;        // the user's home folder
    std::filesystem::path dataFolder;  // the host data folder ($XDG_DATA_HOME/wendro)
    // The daemon's private runtime folder; empty: none.
    std::filesystem::path runtimeFolder;
    std::optional<std::filesystem::path> artifacts;
    std::optional<std::filesystem::path> phoneTasks;
    std::optional<std::filesystem::path> autoApprove;
    std::optional<std::filesystem::path> hiddenTasks;
    std::optional<std::filesystem::path> worktrees;
    std::optional<std::filesystem::path> wendroWorktrees;
    std::optional<std::filesystem::path> attachmentIndex;
    std::optional<std::filesystem::path> attachmentInbox;
    std::optional<std::filesystem::path> fileFetchIndex;
    std::optional<std::filesystem::path> workspaceReplayFloor;
    std::optional<std::filesystem::path> workspaceUploads;
    // The relay session's ledger of accepted phone commands, and its older whole-file form.
    std::filesystem::path relayCommands;
    std::filesystem::path formerRelayCommands;
    // The answers to phone commands not known to have been read by the relay.
    std::filesystem::path relayAnswers;

    // Every location under a data folder and a home folder, as the daemon uses them.
    static HostFiles standard(const std::filesystem::path& dataFolder, const std::filesystem::path& home);
    // The files that the host and its services write at fixed names in the data folder.
    std::vector<std::filesystem::path> ownFiles() const;
};

struct HostParts : ConnectorParts {
    std::shared_ptr<TaskStore> store;  // connectors see it as connectorStore
    std::shared_ptr<HostSettingsAccess> settings;
    HostFiles files;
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
};

}  // namespace wendro
