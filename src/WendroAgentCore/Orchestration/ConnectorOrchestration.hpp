#pragma once

// The daemon's orchestration: the start-up steps before the credentials, the gate that says
// whether a connector may work, the reconciliation that brings each connector to the state the
// gate, the switches and the presence probes ask for, the Claude hook server, the Codex
// desktop-bridge handover, and the ordered stop of every service and connector.
//
// It lives on the main context. Every start or stop of a connector is a Transition that waits
// for the previous one of the same connector, so they run in the order they were decided.
// Connectors come from the slots; an empty slot makes the matching step a no-op.

#include "WendroAgentCore/Host/HostOrchestration.hpp"
#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/Transition.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Dispatch/TaskHandle.hpp"

#include <map>
#include <memory>
#include <optional>

namespace wendro {

class ConnectorOrchestration final : public HostOrchestration,
                                     public std::enable_shared_from_this<ConnectorOrchestration> {
public:
    static constexpr std::chrono::seconds sharingInterval{15};
    // How soon an agent program installed or removed shows in the connector rows.
    static constexpr std::chrono::seconds presenceInterval{3};
    static constexpr std::chrono::seconds inboxCleanupInterval{86'400};
    static constexpr std::chrono::milliseconds bridgeAdoptionPause{200};
    static constexpr int bridgeAdoptionAttempts = 100;
    static constexpr double sessionPollSeconds = 3.0;
    // The workspace preview's title when remote control starts by itself.
    static constexpr std::string_view remoteControlTitle = "电脑屏幕";

    static std::shared_ptr<ConnectorOrchestration> make(HostParts parts, ConnectorSlots slots);

    // HostOrchestration
    void attach(const std::shared_ptr<AgentHost>& host) override;
    asio::awaitable<void> startServices() override;
    void reconcileConnectors() override;
    void reconcileSessionConnectors() override;
    void stopCodexConnector() override;
    void stopClaudeConnector() override;
    asio::awaitable<void> updatePermissionInspector() override;
    asio::awaitable<void> updateRemoteControlHooks() override;
    asio::awaitable<void> stopServices() override;
    asio::awaitable<void> refreshProbes() override;
    void recheckAgentConnectors() override;
    void codexHomeChanged() override;
    asio::awaitable<void> refreshAcpSessionLists() override;
    asio::awaitable<void> awaitTransition(ConnectorKind kind) override;
    void setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) override;
    asio::awaitable<std::set<std::string>> runningAcpAgentIds() override;
    asio::awaitable<std::optional<int>> dshWebPort() override;
    std::vector<AcpManifestProblem> acpProblems() const override;
    std::optional<std::string> codexSummary(const ConnectorInfo& row) const override;
    asio::awaitable<void> closeAllTerminals() override;
    std::optional<std::int64_t> liveTerminalCount() override;
    void dropPhoneSessions() override;
    // None where the host identity offers no previews (Linux's).
    std::shared_ptr<PreviewSharing> previewSharing() override;
    // The preview tunnels the workspace and the shutdown use; none without a tunnel transport.
    const std::shared_ptr<PreviewSharing>& previewTunnels() const { return previews_; }

    // The connector gate: not while shutting down, unpaired or replaced; else the switch.
    bool isConnectorEnabled(ConnectorKind kind) const;
    // Paired, not replaced, not shutting down.
    bool isActive() const;

    void startCodexConnector(std::optional<CodexBridgeDescriptor> bridge);
    void startClaudeConnector();
    void reconcileSessionObservers();
    void startCodexObserver();
    void reconcileDshConnector();
    // The sharing refresh: the desktop-bridge check, then expired artifacts.
    asio::awaitable<void> refreshSharing();
    asio::awaitable<void> checkCodexBridge();
    // After a preview ended: when it was the workspace's and none of the workspace's is left,
    // the workspace is disabled (its terminals stay).
    asio::awaitable<void> stopWorkspaceWhenUnused(PreviewOrigin origin);

    // The task store's call when a task waits at a secure input field: remote control starts
    // in a task of its own.
    void handleRemoteControlNeeded(const std::string& taskId);
    // A status report of the Codex connector built under `generation`; older ones are dropped.
    void codexStatusReported(std::uint64_t generation, CodexConnectorStatus status);

    // Views for the host's status and for tests.
    bool codexRunning() const { return codexRunning_; }
    bool codexBinaryMissing() const { return codexBinaryMissing_; }
    bool codexUsingDesktopBridge() const { return codexUsingDesktopBridge_; }
    bool codexBridgeLaunching() const { return codexBridgeLaunching_; }
    bool codexBridgeAwaitingDesktop() const { return codexBridgeAwaitingDesktop_; }
    const std::optional<CodexBridgeDescriptor>& codexBridgeDescriptor() const { return codexBridgeDescriptor_; }
    const std::optional<CodexBridgeDescriptor>& codexFailedBridgeDescriptor() const { return codexFailedBridgeDescriptor_; }
    const std::optional<CodexConnectorStatus>& codexServerStatus() const { return codexServerStatus_; }
    // None before start-up and when the host reads no Codex history.
    const std::shared_ptr<SessionObserver>& codexObserver() const { return codexObserver_; }
    bool claudeRunning() const { return claudeRunning_; }
    const std::shared_ptr<LocalHookServer>& hookServer() const { return hookServer_; }
    const std::shared_ptr<LocalHookServer>& toolServer() const { return toolServer_; }
    bool openClawRunning() const { return openClawRunning_; }
    bool dshRunning() const { return dshRunning_; }
    const HostParts& parts() const { return parts_; }
    // None when the host has no terminal factory.
    const std::shared_ptr<WorkspaceService>& workspace() const { return workspace_; }
    const std::shared_ptr<PermissionInspection>& permissionInspection() const { return permissions_; }

private:
    ConnectorOrchestration(HostParts parts, ConnectorSlots slots);

    std::shared_ptr<AgentHost> host() const { return host_.lock(); }
    bool shuttingDown() const;
    std::shared_ptr<ConnectorOrchestration> self() { return shared_from_this(); }

    void startToolServer();
    void startSharingTask();
    void startInboxCleanup();
    void startPresenceChecks();
    void startAcp();
    std::shared_ptr<CodexConnection> makeCodexConnector(std::optional<CodexBridgeDescriptor> bridge);
    void upgradeClaudeHooks();
    static asio::awaitable<void> probesAfterHooksUpgrade(std::shared_ptr<ConnectorOrchestration> self);
    void claudeHooksDidChange();
    std::shared_ptr<LocalHookServer> makeHookServer();
    std::shared_ptr<SessionObserver> makeSessionObserver(TaskSource source);
    ConnectorHealthCallback healthCallback(ConnectorKind kind) const;
    std::optional<CodexBridgeDescriptor> liveBridgeDescriptor() const;
    bool codexStatusReady() const;
    bool stoppedOrCancelled() const { return shuttingDown(); }
    // Not shutting down, a workspace, an identity that allows remote control, a usable pair key.
    bool remoteControlWanted() const;
    static asio::awaitable<void> autoStartRemoteControl(std::weak_ptr<ConnectorOrchestration> weak, std::string taskId);

    asio::awaitable<bool> prepareCodexBridgeHandoff();
    asio::awaitable<void> tearDownCodexConnector();
    asio::awaitable<void> adoptCodexBridge(bool expected, std::optional<CodexBridgeDescriptor> tried);

    // Task bodies (named coroutines, never capturing lambdas).
    static asio::awaitable<void> runCodexStart(std::shared_ptr<ConnectorOrchestration> self, Transition previous,
                                               std::shared_ptr<CodexConnection> connector, std::uint64_t serial);
    static asio::awaitable<void> runCodexStop(Transition previous, std::shared_ptr<CodexConnection> connector);
    static asio::awaitable<void> runClaudeStart(std::shared_ptr<ConnectorOrchestration> self, Transition previous,
                                                std::shared_ptr<ClaudeConnection> connector,
                                                std::shared_ptr<LocalHookServer> server, std::uint64_t serial);
    static asio::awaitable<void> runClaudeStop(Transition previous, std::shared_ptr<LocalHookServer> server,
                                               std::shared_ptr<ClaudeConnection> connector);
    static asio::awaitable<void> runObserverChange(Transition previous, std::shared_ptr<SessionObserver> observer,
                                                   bool start);
    static asio::awaitable<void> refreshObserverOf(std::weak_ptr<ConnectorOrchestration> weak, TaskSource source);
    static asio::awaitable<void> runEndRuns(std::shared_ptr<RunConnection> connector);
    static asio::awaitable<void> runOpenClawStart(std::shared_ptr<ConnectorOrchestration> self, Transition previous);
    static asio::awaitable<void> runOpenClawStop(Transition previous, std::shared_ptr<GatewayConnection> connector);
    static asio::awaitable<void> runDshStart(Transition previous, std::shared_ptr<DshConnection> connector);
    static asio::awaitable<void> runDshStop(std::weak_ptr<ConnectorOrchestration> weak, Transition previous,
                                            std::shared_ptr<DshConnection> connector);
    static asio::awaitable<void> sharingLoop(std::weak_ptr<ConnectorOrchestration> weak, Clock* clock);
    // A desktop bridge to look for or to follow, or an artifact that may expire.
    bool sharingHasWork() const;
    static asio::awaitable<void> waitForSharingWork(std::weak_ptr<ConnectorOrchestration> weak);
    static asio::awaitable<void> presenceLoop(std::weak_ptr<ConnectorOrchestration> weak, Clock* clock);
    static asio::awaitable<void> inboxCleanupLoop(std::shared_ptr<AttachmentInbox> inbox,
                                                  std::shared_ptr<BlockingPool> pool, Clock* clock);
    static asio::awaitable<std::shared_ptr<PreviewSharing>> previewSharingNow(std::weak_ptr<ConnectorOrchestration> weak);
    static asio::awaitable<void> previewShared(std::weak_ptr<ConnectorOrchestration> weak, PreviewShareEvent event);
    static asio::awaitable<void> previewEnded(std::weak_ptr<ConnectorOrchestration> weak, std::string taskId,
                                              std::string previewId, PreviewOrigin origin);
    static asio::awaitable<void> runToolServer(std::weak_ptr<ConnectorOrchestration> weak,
                                               std::shared_ptr<LocalHookServer> server);

    HostParts parts_;
    ConnectorSlots slots_;
    std::weak_ptr<AgentHost> host_;
    std::shared_ptr<WorkspaceService> workspace_;
    bool readersRegistered_ = false;
    bool servicesStarted_ = false;

    std::shared_ptr<LocalHookServer> toolServer_;
    std::shared_ptr<PreviewSharing> previews_;
    TaskHandle sharingTask_;
    // A new artifact wakes a sharing loop that rests; one signal is enough.
    std::shared_ptr<Channel<bool>> sharingWork_ = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
    TaskHandle inboxCleanupTask_;
    TaskHandle presenceTask_;
    std::shared_ptr<PermissionInspection> permissions_;
    std::uint64_t remoteControlAutoStartGeneration_ = 0;

    // Codex
    std::shared_ptr<CodexConnection> codex_;
    bool codexRunning_ = false;
    Transition codexStartTask_;
    Transition codexStopTask_;
    std::uint64_t codexStartSerial_ = 0;  // names the latest start, for a start that gives up
    bool codexBinaryMissing_ = false;
    std::optional<CodexBridgeDescriptor> codexBridgeDescriptor_;
    std::optional<CodexBridgeDescriptor> codexFailedBridgeDescriptor_;
    bool codexUsingDesktopBridge_ = false;
    bool codexBridgeLaunching_ = false;
    bool codexBridgeAwaitingDesktop_ = false;
    std::uint64_t codexStatusGeneration_ = 0;
    std::optional<CodexConnectorStatus> codexServerStatus_;

    // Claude Code
    std::shared_ptr<ClaudeConnection> claude_;
    std::shared_ptr<LocalHookServer> hookServer_;
    bool claudeRunning_ = false;
    Transition claudeStartTask_;
    Transition claudeStopTask_;
    std::uint64_t claudeStartSerial_ = 0;

    // Pi, Hermes and their session observers
    std::shared_ptr<RunConnection> pi_;
    std::shared_ptr<RunConnection> hermes_;
    bool sessionConnectorsRegistered_ = false;
    std::map<TaskSource, Transition> sessionStopTasks_;
    std::map<TaskSource, std::shared_ptr<SessionObserver>> sessionObservers_;
    std::shared_ptr<SessionObserver> codexObserver_;  // Codex's own history, from start-up on
    std::map<TaskSource, Transition> sessionObserverTransitions_;
    std::map<TaskSource, bool> sessionObserverWanted_;

    // OpenClaw, DeepSeek Harness, ACP
    std::shared_ptr<GatewayConnection> openClaw_;
    bool openClawRunning_ = false;
    Transition openClawTransition_;
    std::shared_ptr<DshConnection> dsh_;
    bool dshRegistered_ = false;
    bool dshRunning_ = false;
    Transition dshTransition_;
    std::shared_ptr<AcpHubConnection> acpHub_;
    bool acpRegistered_ = false;
    bool acpCommandsActive_ = false;
};

}  // namespace wendro
