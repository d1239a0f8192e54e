#pragma once

// The dispatcher's view of the task store: every call hops to the store's executor, where
// the store's state lives, and back.

#include "WendroConnectorKit/Dispatch/DispatcherStore.hpp"

#include <memory>

namespace wendro {

class TaskStore;

class TaskStoreDispatcherStore final : public DispatcherStore {
public:
    explicit TaskStoreDispatcherStore(std::shared_ptr<TaskStore> store);

    asio::awaitable<std::string> agentId() override;
    asio::awaitable<std::optional<TaskRecord>> task(std::string taskId) override;
    asio::awaitable<bool> isHidden(std::string taskId) override;
    asio::awaitable<bool> keptOnlyByHost(std::string taskId) override;
    asio::awaitable<void> hideTask(std::string taskId) override;
    asio::awaitable<std::vector<TaskRecord>> tasksInFolder(std::string folder) override;
    asio::awaitable<std::optional<TaskRecord>> taskAwaiting(std::string requestId) override;
    asio::awaitable<std::vector<std::string>> worktreePaths(std::string projectPath) override;
    asio::awaitable<std::optional<std::string>> projectPath(std::string folder) override;
    asio::awaitable<void> setAutoApprove(bool enabled, std::string projectPath) override;
    asio::awaitable<void> removeProject(std::string projectPath) override;
    asio::awaitable<bool> takeLiveOwnership(std::string taskId) override;
    asio::awaitable<void> releaseLiveOwnership(std::string taskId) override;
    asio::awaitable<bool> savePhoneStarted(std::string taskId) override;
    asio::awaitable<void> markWendroTurn(std::string taskId, std::int64_t turnEndsBefore) override;
    asio::awaitable<std::int64_t> turnEndCount(std::string taskId) override;
    asio::awaitable<CommandResult> handleSetConnectorEnabled(Command command) override;
    asio::awaitable<void> reportSystemPermission(SystemPermissionNotice notice, std::optional<std::string> taskId,
                                                 std::string agentId) override;
    asio::awaitable<void> publish(Event event) override;
    asio::awaitable<std::string> homeDirectory() override;
    asio::awaitable<std::optional<std::string>> projectsRoot() override;
    asio::awaitable<bool> supportsProjectParent() override;
    ConnectorRegistry& connectorRegistry() override;

private:
    std::shared_ptr<TaskStore> store_;
};

}  // namespace wendro
