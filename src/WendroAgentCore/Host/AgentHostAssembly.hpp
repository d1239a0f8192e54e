#pragma once

// The one place where the host's pieces meet, handed the clock and the URL session that everything
// built here uses. Phase one: the connector registry (its presence probes run later, on the
// blocking pool), the host's one pool for blocking work, the task store and the agent host with
// its services over them. Phase two, over the host: the artifact services, the connector restarter, the command
// dispatcher, the host's one registry of task tool tokens, the permission inspection, the preview
// tunnels and the workspace over them, and the orchestration through a factory handed those
// pieces; then the host is connected to the dispatcher and the orchestration.
// Construction opens nothing and starts nothing. A missing piece fails here, never later.

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/HostOrchestration.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/PermissionInspection.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct AgentHostAssembly {
    using OrchestrationFactory = std::function<std::shared_ptr<HostOrchestration>(const HostParts&)>;

    struct Options {
        HostFiles files;
        // The built-in connector rows with their presence probes.
        std::vector<ConnectorDescriptor> descriptors;
        // What each agent takes beyond a start and a follow-up, from the same table.
        AgentCapabilityTable capabilities;
        // What notifications call each agent, from the same table.
        std::map<ConnectorKind, std::string> agentNames;
        // Required; NullHostOrchestration for a host without connectors.
        OrchestrationFactory orchestration;
        // The host services behind the dispatcher; each one that is absent is not advertised to
        // the phone (worktrees, file fetch, change review). The connector restarter is added here.
        CommandDispatcher::Services services;
        // Task worktrees ("wendro-worktrees.json" of `files`) and change review through git, built
        // here for the relay credentials the review uploads under.
        bool worktrees = false;
        // Advertised only when the host has connectors that a restart reaches, or a workspace.
        bool connectorRestart = false;
        // The phone's workspace channel (files, terminals), advertised only with a tunnel transport.
        bool workspace = false;
        std::optional<std::string> toolsCLIPath;
        std::function<std::shared_ptr<WebSocketTransport>()> localWebSocketTransport;
        std::function<std::shared_ptr<PreviewTunnelTransport>()> previewTunnelTransport;
        // The workspace service with the phone's terminals; none: neither.
        std::optional<PseudoTerminalFactory> terminalFactory;
        // Captures the system permission dialog in front of an agent; empty (as on Linux): the
        // phone is never offered one.
        PermissionInspection::Capture systemPermissionCapture{};
        // Uploads a dialog's screenshot for the phone; empty: a relay artifact upload.
        PermissionInspection::Upload permissionScreenshotUpload{};
        // The box of the agent home the settings name, which the presence probes read; none: one
        // made from the settings.
        std::shared_ptr<LockedValue<std::string>> agentHome;
        // What this computer is and offers; the daemon's is Linux's.
        HostIdentity host = HostIdentity::thisComputer();
        std::size_t blockingThreads = 2;
        // The file fetch service, the attachment inbox and the message attachment uploader over the
        // host's relay credentials, each where `files` gives its location (the daemon's host).
        bool artifactServices = false;
    };

    HostParts parts;
    std::shared_ptr<HostOrchestration> orchestration;
    std::shared_ptr<AgentHost> host;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<CommandDispatcher> dispatcher;

    static AgentHostAssembly build(const asio::any_io_executor& executor, Clock& clock, URLSession& urlSession,
                                   std::shared_ptr<HostSettingsAccess> settings, AgentHost::Dependencies dependencies,
                                   Options options);

    // The agent host over its services: the lifecycle, the relay link, the paired phones, the
    // pairing, the status and the connector control, all over one context. Connected too when
    // `services` brings the command handler and the orchestration. Throws when a required piece
    // is missing.
    static std::shared_ptr<AgentHost> makeHost(const asio::any_io_executor& executor, AgentHost::Dependencies dependencies,
                                               AgentHost::Services services);
};

}  // namespace wendro
