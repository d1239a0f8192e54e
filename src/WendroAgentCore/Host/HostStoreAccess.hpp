#pragma once

// What the agent host asks of the task store. The task store serves it on the main context;
// keeping the host on this narrow view lets it be tested without the whole store.

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/TaskStore/EventSubscription.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// Its event subscription and snapshot are the phone's: a new stream of the store's events for
// each connection, after the whole snapshot.
class HostStoreAccess : public EventSubscription, public RelaySnapshotProvider {
public:
    virtual ~HostStoreAccess() = default;
    virtual Snapshot makeSnapshot() = 0;
    // Made on the session's executor.
    asio::awaitable<Snapshot> relaySnapshot() override { co_return makeSnapshot(); }
    virtual std::vector<TaskRecord> phoneStartedTasks() = 0;
    virtual void publishSnapshot() = 0;
    virtual void setConnector(ConnectorKind kind, bool enabled) = 0;
    virtual void setAcpAgent(const std::string& agentId, bool enabled) = 0;
    // The empty text when the host has no agent id.
    virtual void updateAgentId(std::string_view agentId) = 0;
    virtual void setProjectsRoot(std::optional<std::string> root) = 0;
    virtual void removeArtifact(std::string_view taskId, std::string_view artifactId) = 0;
    virtual ConnectorRegistry& connectors() = 0;
    // Writes the phone-task and artifact files now, cancelling the delayed saves.
    virtual void flushPendingSaves() = 0;
    // Shows the phone the switches it made, once they are saved (with a fresh snapshot).
    virtual void publishHeldSwitches() {}
};

}  // namespace wendro
