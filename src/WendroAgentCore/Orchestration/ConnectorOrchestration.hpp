#pragma once

// The daemon's orchestration: the start-up steps before the credentials, the gate that says
// whether a connector may work, the reconciliation that brings each connector to the state the
// gate, the switches and the presence probes ask for, the hook server of the agent whose hooks
// call back, the slots' supervisors, and the ordered stop of every service and connector.
//
// It lives on the main context. Every start or stop of a connector is a Transition that waits
// for the previous one of the same connector, so they run in the order they were decided.
// Connectors come from the slots, one for each agent of the table this build has a connector
// for; what each slot's life says decides when it is built, registered, started and stopped.

#include "WendroConnectorKit/AgentContract/SlotSupervision.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/Transition.hpp"
#include "WendroAgentCore/Host/HostOrchestration.hpp"
#include "WendroAgentCore/Orchestration/ConnectorSlotTable.hpp"
#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/InboxCleanup.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"
#include "WendroAgentCore/Orchestration/PresenceChanges.hpp"
#include "WendroAgentCore/Orchestration/PreviewEvents.hpp"
#include "WendroAgentCore/Orchestration/RemoteControlAutoStart.hpp"
#include "WendroAgentCore/Orchestration/SessionObservers.hpp"
#include "WendroAgentCore/Orchestration/SharingRefresh.hpp"
#include "WendroAgentCore/Orchestration/ToolServerRunner.hpp"

#include <map>
#include <memory>
#include <optional>

namespace wendro {

class WorkspaceService;

class ConnectorOrchestration final : public HostOrchestration,
                                     public std::enable_shared_from_this<ConnectorOrchestration>,
                                     private OrchestrationOwner {
public:
    static constexpr std::chrono::seconds sharingInterval = SharingRefresh::sharingInterval;
    // After a change where the presence probes look, how long further changes are gathered
    // before they run (an install writes many files).
    static constexpr std::chrono::milliseconds presenceSettle{250};
    // How often they run where no change can be watched (no inotify, no watches left).
    static constexpr std::chrono::seconds presenceFallbackInterval{30};
    static constexpr double sessionPollSeconds = SessionObservers::sessionPollSeconds;
    static constexpr std::string_view remoteControlTitle = RemoteControlAutoStart::remoteControlTitle;

    static std::shared_ptr<ConnectorOrchestration> make(HostParts parts, ConnectorSlots slots);
    ~ConnectorOrchestration() override;

    // HostOrchestration
    void attach(const std::shared_ptr<OrchestratedHost>& host) override;
    asio::awaitable<void> startServices() override;
    void reconcileConnectors() override;
    void reconcileSessionConnectors() override;
    void stopGatedConnectors() override;
    asio::awaitable<void> updatePermissionInspector() override;
    asio::awaitable<void> updateRemoteControlHooks() override;
    asio::awaitable<void> stopServices() override;
    asio::awaitable<void> refreshProbes() override;
    asio::awaitable<void> reportConnectorHealth() override;
    asio::awaitable<void> discoverAgents() override;
    asio::awaitable<void> refreshHistories() override;
    void recheckAgentConnectors() override;
    void agentHomeChanged() override;
    std::optional<std::string> setHooksInstalled(bool install) override;
    asio::awaitable<void> refreshSessionLists() override;
    asio::awaitable<void> awaitTransition(ConnectorKind kind) override;
    void setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) override;
    asio::awaitable<ConnectorReadings> readConnectors() override;
    std::optional<std::string> connectorSummary(const ConnectorInfo& row) const override;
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

    // Starts a gated connector as the reconciliation does, unless it runs.
    void startGatedConnector(ConnectorKind kind);
    void reconcileSessionObservers();
    // The sharing refresh: the supervisors' steps, then expired artifacts.
    asio::awaitable<void> refreshSharing() override;

    // Views for the host's status and for tests.
    bool isRunning(ConnectorKind kind) const;
    // The supervisor of the kind's slot as that type; none when it has none of that type.
    template <class Supervisor>
    std::shared_ptr<Supervisor> supervisor(ConnectorKind kind) const {
        const ConnectorSlot* slot = agents_.find(kind);
        return slot ? std::dynamic_pointer_cast<Supervisor>(slot->supervisor) : nullptr;
    }
    // None before start-up and when no agent's own history is read.
    const std::shared_ptr<SessionObserver>& historyObserver() const { return observers_.historyObserver(); }
    const std::shared_ptr<LocalHookServer>& hookServer() const { return hookServer_; }
    const std::shared_ptr<LocalHookServer>& toolServer() const { return tools_.toolServer(); }
    const HostParts& parts() const { return parts_; }
    // None when the host has no terminal factory.
    const std::shared_ptr<WorkspaceService>& workspace() const { return workspace_; }
    const std::shared_ptr<PermissionInspection>& permissionInspection() const { return permissions_; }

private:
    ConnectorOrchestration(HostParts parts, ConnectorSlots slots);

    std::shared_ptr<OrchestratedHost> host() const override { return host_.lock(); }
    bool shuttingDown() const override;
    // A part of this object, held as long as this object is.
    template <class Part>
    std::shared_ptr<Part> part(Part& member) {
        return std::shared_ptr<Part>(shared_from_this(), &member);
    }
    std::shared_ptr<ConnectorOrchestration> self() { return shared_from_this(); }
    ConnectorContext context(ConnectorKind kind);

    void startPresenceChecks();
    asio::awaitable<void> startHubs();
    void startConnector(ConnectorSlot& slot);
    void stopConnector(ConnectorSlot& slot);
    void reconcileLocalConnectors();
    void upgradeHooks(const ConnectorSlot& slot);
    static asio::awaitable<void> probesAfterHooksUpgrade(std::shared_ptr<ConnectorOrchestration> self);
    void reportHealthAndRefresh(bool publish);
    ConnectorHealthCallback healthCallback(ConnectorKind kind) const;

    // A supervised slot as its supervisor drives it.
    class SlotDriver;

    // Task bodies (named coroutines, never capturing lambdas).
    static asio::awaitable<void> runStart(std::shared_ptr<ConnectorOrchestration> self, ConnectorKind kind, Transition previous,
                                          std::shared_ptr<AgentConnection> connector, std::shared_ptr<LocalHookServer> server,
                                          std::uint64_t serial);
    static asio::awaitable<void> refreshObserverOf(std::weak_ptr<ConnectorOrchestration> weak, ConnectorKind kind);
    static asio::awaitable<void> runGatewayStart(std::shared_ptr<ConnectorOrchestration> self, Transition previous,
                                                 std::shared_ptr<AgentConnection> connector);
    static asio::awaitable<void> runLocalStop(std::weak_ptr<ConnectorOrchestration> weak, Transition previous,
                                              std::shared_ptr<AgentConnection> connector);
    bool sharingHasWork() const override;
    static asio::awaitable<void> presenceLoop(std::weak_ptr<ConnectorOrchestration> weak, Clock* clock);

    HostParts parts_;
    ConnectorSlots slots_;
    ConnectorSlotTable agents_;
    std::weak_ptr<OrchestratedHost> host_;
    const std::shared_ptr<WorkspaceService> workspace_;
    bool readersRegistered_ = false;
    bool servicesStarted_ = false;

    ToolServerRunner tools_;
    const std::shared_ptr<PreviewSharing> previews_;
    PreviewEvents previewEvents_;
    SharingRefresh sharing_;
    InboxCleanup inboxCleanup_;
    TaskHandle presenceTask_;
    PresenceChanges presenceChanges_;
    const std::shared_ptr<PermissionInspection> permissions_;
    RemoteControlAutoStart remoteControl_;
    // Built with the slots, one for each supervised slot.
    std::vector<std::unique_ptr<SlotDriver>> drivers_;
    SessionObservers observers_;  // an agent's own history, from start-up on, and the agents' sessions
    // The hook server of the agent whose hooks call back, while it runs.
    std::shared_ptr<LocalHookServer> hookServer_;
    // What the connectors that watch their own agent reported last, shared with their health
    // callbacks; every probe run keeps it over the probes' word.
    struct HealthReports;
    std::shared_ptr<HealthReports> reportedHealth_;
};

}  // namespace wendro
