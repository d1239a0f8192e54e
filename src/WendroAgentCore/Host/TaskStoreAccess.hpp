#pragma once

// The agent host's view of the task store.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroAgentCore/Host/HostStoreAccess.hpp"

#include <memory>

namespace wendro {

class TaskStoreAccess final : public HostStoreAccess {
public:
    // The host saves a phone's switch before the phone sees it.
    explicit TaskStoreAccess(std::shared_ptr<TaskStore> store) : store_(std::move(store)) { store_->holdSwitchesUntilSaved(); }

    Snapshot makeSnapshot() override { return store_->makeSnapshot(); }
    std::unique_ptr<EventStream> subscribeEvents() override { return store_->events(); }
    std::vector<TaskRecord> phoneStartedTasks() override { return store_->phoneStartedTasks(); }
    void publishSnapshot() override { store_->publishSnapshot(); }
    void setConnector(ConnectorKind kind, bool enabled) override { store_->setConnector(kind, enabled); }
    void setAcpAgent(const std::string& agentId, bool enabled) override { store_->setAcpAgent(agentId, enabled); }
    void updateAgentId(std::string_view agentId) override { store_->updateAgentId(agentId); }
    void setProjectsRoot(std::optional<std::string> root) override { store_->setProjectsRoot(std::move(root)); }
    void removeArtifact(std::string_view taskId, std::string_view artifactId) override {
        store_->removeArtifact(taskId, artifactId);
    }
    ConnectorRegistry& connectors() override { return *store_->connectors(); }
    void flushPendingSaves() override { store_->flushPendingSaves(); }
    void publishHeldSwitches() override { store_->publishHeldSwitches(); }

    const std::shared_ptr<TaskStore>& store() const { return store_; }

private:
    std::shared_ptr<TaskStore> store_;
};

}  // namespace wendro
