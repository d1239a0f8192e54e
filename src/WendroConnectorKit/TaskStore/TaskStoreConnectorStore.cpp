#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include <stdexcept>
#include <utility>

namespace wendro {

TaskStoreConnectorStore::TaskStoreConnectorStore(std::shared_ptr<TaskStore> store) : store_(std::move(store)) {
    if (!store_) throw std::invalid_argument("TaskStoreConnectorStore: no task store");
}

const asio::any_io_executor& TaskStoreConnectorStore::executor() const { return store_->executor(); }

ConnectorRegistry& TaskStoreConnectorStore::connectors() { return *store_->connectors(); }

std::string TaskStoreConnectorStore::agentIdNow() const { return store_->identity().agentId; }

std::optional<TaskRecord> TaskStoreConnectorStore::taskNow(std::string_view taskId) const { return store_->task(taskId); }

void TaskStoreConnectorStore::upsertNow(const TaskRecord& record, bool notify) { store_->upsertPublishing(record, notify); }

bool TaskStoreConnectorStore::takeLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token,
                                                   bool keepExisting) {
    return store_->takeLiveOwnership(taskId, token, keepExisting);
}

void TaskStoreConnectorStore::releaseLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token) {
    store_->releaseLiveOwnership(taskId, token);
}

void TaskStoreConnectorStore::forgetTaskNow(std::string_view taskId) { store_->forgetTask(taskId); }

void TaskStoreConnectorStore::hideTaskNow(std::string_view taskId) { store_->hideTask(taskId); }

void TaskStoreConnectorStore::syncNow(TaskSource source, const std::vector<TaskRecord>& tasks,
                                      const std::vector<Project>& projects) {
    store_->sync(source, tasks, projects);
}

void TaskStoreConnectorStore::syncAcpNow(const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects,
                                         const std::set<std::string>& connectorIds) {
    store_->syncAcp(tasks, projects, connectorIds);
}

void TaskStoreConnectorStore::publishSnapshotNow() { store_->publishSnapshot(); }

bool TaskStoreConnectorStore::autoApprovesNow(std::string_view taskId, std::optional<std::string_view> projectPath) const {
    return store_->autoApproves(taskId, projectPath);
}

void TaskStoreConnectorStore::setAgentWorkspaceNow(std::optional<std::string> path, TaskSource source) {
    store_->setAgentWorkspace(std::move(path), source);
}

}  // namespace wendro
