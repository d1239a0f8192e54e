#pragma once

// What the host core asks of the connector orchestration: the start-up steps before the
// credentials are read, the connector reconciliation, the permission inspector and the
// remote-control hooks, and the ordered stop of every service. Every member runs on the main
// context. The daemon's orchestration is ConnectorOrchestration; NullHostOrchestration serves
// hosts (and tests) that have no connectors and no services.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroConnectorKit/AgentContract/AgentManifestProblem.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class OrchestratedHost;
class PreviewSharing;

// What the connectors tell the host's status beside their rows.
struct ConnectorReadings {
    // The connectors that run under a row of their own kind (each running ACP agent).
    std::set<ConnectorRef> running;
    // The port of the local web host a connector is linked to, by its row.
    std::map<ConnectorKind, int> webPorts;
    // The user's agent manifests that the last applied discovery rejected.
    std::vector<AgentManifestProblem> manifestProblems;
};

class HostOrchestration {
public:
    virtual ~HostOrchestration() = default;

    // The host it serves; called once by AgentHost::connect. The orchestration holds it weakly.
    virtual void attach(const std::shared_ptr<OrchestratedHost>& host) = 0;

    // Start-up before the credentials are read: presence probes, message readers, the sharing
    // refresh, the observers and the ACP hub. Waits for nothing on the network or a child.
    virtual asio::awaitable<void> startServices() = 0;
    // Brings every connector to the state that the gate, the switches and the presence probes
    // ask for. Synchronous: the starts and stops run in tasks of their own.
    virtual void reconcileConnectors() = 0;
    virtual void reconcileSessionConnectors() = 0;
    // On unpair: every connector that runs only while paired stops now, in the table's order.
    virtual void stopGatedConnectors() = 0;
    virtual asio::awaitable<void> updatePermissionInspector() = 0;
    virtual asio::awaitable<void> updateRemoteControlHooks() = 0;
    // The shutdown's steps between the generations and the relay: services, then every
    // connector in turn, then the task store's pending saves. Never fails.
    virtual asio::awaitable<void> stopServices() = 0;

    // The presence probes again, off the main context.
    virtual asio::awaitable<void> refreshProbes() = 0;
    // The connectors that keep their own health (OpenClaw's gateway link, DeepSeek Harness)
    // send it again, in the table's order: the probes' word has just replaced it in the rows.
    virtual asio::awaitable<void> reportConnectorHealth() = 0;
    // Discovery of the agents that are found rather than listed, now; returns once it is applied.
    virtual asio::awaitable<void> discoverAgents() = 0;
    // One pass of the observers of the agents' own histories; returns after it.
    virtual asio::awaitable<void> refreshHistories() = 0;
    // After an agent's home or hooks change: the connectors report their health again.
    virtual void recheckAgentConnectors() = 0;
    // After an agent's home moved: a running connector whose program reads that home starts it
    // again, so the process reads the new one. Default: nothing.
    virtual void agentHomeChanged() {}
    // Installs or removes the hooks of the agents that take this program's hooks. None on
    // success, else the text for the user. Default: nothing to install.
    virtual std::optional<std::string> setHooksInstalled(bool) { return std::nullopt; }
    virtual asio::awaitable<void> refreshSessionLists() = 0;
    // Returns once the pending start or stop of that connector has ended.
    virtual asio::awaitable<void> awaitTransition(ConnectorKind kind) = 0;
    // The workspace's remote-control sealing key: the agent id and the usable group key of the
    // current credentials, or none. Called on every credentials assignment.
    virtual void setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) = 0;
    // What the refresh reads besides the store, asked of every connector.
    virtual asio::awaitable<ConnectorReadings> readConnectors() = 0;
    // What a connector's status row adds to its summary (how a program behind it is doing);
    // none: nothing to add.
    virtual std::optional<std::string> connectorSummary(const ConnectorInfo&) const { return std::nullopt; }
    // Closes every terminal the phone opened; the live count, none without terminals.
    virtual asio::awaitable<void> closeAllTerminals() = 0;
    virtual std::optional<std::int64_t> liveTerminalCount() = 0;
    // Ends what the phone had open: previews, the workspace's arming, terminals. Returns at once.
    virtual void dropPhoneSessions() = 0;
    // Preview sharing (the tool API's previews, the workspace's own preview); none without a
    // tunnel transport. Stopped with the services.
    virtual std::shared_ptr<PreviewSharing> previewSharing() { return nullptr; }
};

}  // namespace wendro
