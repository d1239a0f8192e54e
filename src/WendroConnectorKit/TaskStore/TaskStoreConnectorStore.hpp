#pragma once

// The connectors' view of the task store.

#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"

#include <memory>

namespace wendro {

class TaskStore;

class TaskStoreConnectorStore final : public ConnectorStore {
public:
    explicit TaskStoreConnectorStore(std::shared_ptr<TaskStore> store);

    const asio::any_io_executor& executor() const override;
    ConnectorRegistry& connectors() override;
    std::string agentIdNow() const override;
    std::optional<TaskRecord> taskNow(std::string_view taskId) const override;
    void upsertNow(const TaskRecord& record, bool notify) override;
    bool takeLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token, bool keepExisting) override;
    void releaseLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token) override;
    void forgetTaskNow(std::string_view taskId) override;
    void hideTaskNow(std::string_view taskId) override;
    void syncNow(TaskSource source, const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects) override;
    void syncAcpNow(const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects,
                    const std::set<std::string>& connectorIds) override;
    void publishSnapshotNow() override;
    bool autoApprovesNow(std::string_view taskId, std::optional<std::string_view> projectPath) const override;
    void setAgentWorkspaceNow(std::optional<std::string> path, TaskSource source) override;

private:
    std::shared_ptr<TaskStore> store_;
};

}  // namespace wendro
