#include "WendroConnectorKit/TaskStore/TaskStoreDispatcherStore.hpp"

#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include <type_traits>
#include <utility>

namespace wendro {

namespace {

template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> onStore(const std::shared_ptr<TaskStore>& store, Body body) {
    return callOn(store->executor(), std::move(body));
}

}  // namespace

TaskStoreDispatcherStore::TaskStoreDispatcherStore(std::shared_ptr<TaskStore> store) : store_(std::move(store)) {}

asio::awaitable<std::string> TaskStoreDispatcherStore::agentId() {
    auto body = [store = store_] { return store->identity().agentId; };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<std::optional<TaskRecord>> TaskStoreDispatcherStore::task(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)]() -> std::optional<TaskRecord> {
        if (store->isHidden(taskId)) return std::nullopt;
        return store->task(taskId);
    };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<bool> TaskStoreDispatcherStore::isHidden(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { return store->isHidden(taskId); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<bool> TaskStoreDispatcherStore::keptOnlyByHost(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { return store->keptOnlyByHost(taskId); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::hideTask(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { store->hideTask(taskId); };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<std::vector<TaskRecord>> TaskStoreDispatcherStore::tasksInFolder(std::string folder) {
    auto body = [store = store_, folder = std::move(folder)] { return store->tasks(folder); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<std::optional<TaskRecord>> TaskStoreDispatcherStore::taskAwaiting(std::string requestId) {
    auto body = [store = store_, requestId = std::move(requestId)]() -> std::optional<TaskRecord> {
        for (const TaskRecord& task : store->visibleTasks())
            if (task.pendingRequest && task.pendingRequest->id == requestId) return task;
        return std::nullopt;
    };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<std::vector<std::string>> TaskStoreDispatcherStore::worktreePaths(std::string projectPath) {
    auto body = [store = store_, projectPath = std::move(projectPath)] { return store->worktreePaths(projectPath); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<std::optional<std::string>> TaskStoreDispatcherStore::projectPath(std::string folder) {
    auto body = [store = store_, folder = std::move(folder)] { return store->projectPath(folder); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::setAutoApprove(bool enabled, std::string projectPath) {
    auto body = [store = store_, enabled, projectPath = std::move(projectPath)] {
        store->setAutoApprove(enabled, projectPath);
    };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::removeProject(std::string projectPath) {
    auto body = [store = store_, projectPath = std::move(projectPath)] { store->removeProject(projectPath); };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<bool> TaskStoreDispatcherStore::takeLiveOwnership(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { return store->takeLiveOwnership(taskId, std::nullopt, true); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::releaseLiveOwnership(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { store->releaseLiveOwnership(taskId, std::nullopt); };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<bool> TaskStoreDispatcherStore::savePhoneStarted(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { return store->savePhoneStarted(taskId); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::markWendroTurn(std::string taskId, std::int64_t turnEndsBefore) {
    auto body = [store = store_, taskId = std::move(taskId), turnEndsBefore] {
        store->markWendroTurn(taskId, static_cast<int>(turnEndsBefore));
    };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<std::int64_t> TaskStoreDispatcherStore::turnEndCount(std::string taskId) {
    auto body = [store = store_, taskId = std::move(taskId)] { return static_cast<std::int64_t>(store->turnEndCount(taskId)); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<CommandResult> TaskStoreDispatcherStore::handleSetConnectorEnabled(Command command) {
    auto body = [store = store_, command = std::move(command)] { return store->handleSetConnectorEnabled(command).result; };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::reportSystemPermission(SystemPermissionNotice notice,
                                                                       std::optional<std::string> taskId, std::string agentId) {
    auto body = [store = store_, notice = std::move(notice), taskId = std::move(taskId), agentId = std::move(agentId)] {
        store->reportSystemPermission(notice, taskId, agentId);
    };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<void> TaskStoreDispatcherStore::publish(Event event) {
    auto body = [store = store_, event = std::move(event)] { store->publish(event); };
    co_await onStore(store_, std::move(body));
}

asio::awaitable<std::string> TaskStoreDispatcherStore::homeDirectory() {
    auto body = [store = store_] { return store->homeDirectory(); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<std::optional<std::string>> TaskStoreDispatcherStore::projectsRoot() {
    auto body = [store = store_] { return store->projectsRoot(); };
    co_return co_await onStore(store_, std::move(body));
}

asio::awaitable<bool> TaskStoreDispatcherStore::supportsProjectParent() {
    auto body = [store = store_] { return store->supportsProjectParent(); };
    co_return co_await onStore(store_, std::move(body));
}

ConnectorRegistry& TaskStoreDispatcherStore::connectorRegistry() { return *store_->connectors(); }

}  // namespace wendro
