#pragma once

// The connectors as the daemon and the phone steer them: their switches, a start, stop or
// restart (one per connector at a time), the presence probes again, a connector's own health
// report, and the settings the connectors follow (the agent home, the hooks, the projects
// root). Main context only; what needs it from elsewhere holds it weakly.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Host/HostConnectorSwitches.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Host/HostStatusView.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace wendro {

struct HostContext;

class HostConnectorControl : public std::enable_shared_from_this<HostConnectorControl> {
public:
    enum class Action { start, restart, stop };

    // `agentHome`: the box of the agent home the settings name, which the connectors read.
    HostConnectorControl(std::shared_ptr<HostContext> context, std::shared_ptr<HostLifecycle> lifecycle,
                         std::shared_ptr<HostStatusView> status, std::shared_ptr<LockedValue<std::string>> agentHome);

    // Throws ConnectorControlRefusal.
    asio::awaitable<void> controlConnector(ConnectorRef ref, Action action);
    const std::set<ConnectorRef>& inProgress() const { return inProgress_; }
    bool isControlInProgress(const ConnectorRef& ref) const { return inProgress_.contains(ref); }

    // Each answers none on success, else the text to show.
    asio::awaitable<std::optional<std::string>> setConnectorEnabled(ConnectorKind kind, bool enabled);
    asio::awaitable<std::optional<std::string>> setAcpAgentEnabled(std::string agentId, bool enabled);
    asio::awaitable<std::optional<std::string>> setConnector(ConnectorRef ref, bool enabled);
    // Where the switches are written; the phone's switch commands save through it too.
    HostConnectorSwitches& switches() { return switches_; }

    asio::awaitable<void> rescanConnectors();
    // The presence probes again, then the connectors follow them.
    asio::awaitable<void> redetectAgents() { return rescanConnectors(); }
    // A connector's health report (OpenClaw, DeepSeek Harness): refreshes and republishes
    // when the registry took a change.
    asio::awaitable<void> connectorHealthChanged(ConnectorKind kind, ConnectorInfo::Status status,
                                                 std::optional<std::string> lastError);
    // A health callback for a connector that reaches this service weakly.
    std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)> healthCallback(ConnectorKind kind);

    // The agent home the settings name changed: the box the connectors read follows, and a home
    // that moved restarts what runs in it.
    void agentHomeChanged();
    // Installs or removes this program's hooks in the agents that take them (Claude Code's);
    // a failure becomes lastError. Nothing before the host is ready.
    void setHooksInstalled(bool install);
    void projectsRootChanged();

    const asio::any_io_executor& executor() const;
    ChangeSignal& changes() { return changes_; }

private:
    void endControl(const ConnectorRef& ref);
    // `homeMoved`: the connectors and observers that read the home follow it too.
    static asio::awaitable<void> agentsFollowUp(std::weak_ptr<HostConnectorControl> weakControl, bool homeMoved);

    std::shared_ptr<HostContext> context_;
    std::shared_ptr<HostLifecycle> lifecycle_;
    std::shared_ptr<HostStatusView> status_;
    std::shared_ptr<LockedValue<std::string>> agentHome_;
    HostConnectorSwitches switches_;
    std::set<ConnectorRef> inProgress_;
    ChangeSignal changes_;
};

}  // namespace wendro
