#pragma once

// What the command dispatcher needs of the task store: task records, hidden tasks, projects,
// live ownership, the host's own turns, automatic approval, connector enablement and the
// event stream. The task store implements it (or the agent host adapts it); tests fake it.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class DispatcherStore {
public:
    virtual ~DispatcherStore() = default;

    // The host's own agent id (its identity); commands addressed to another are refused.
    virtual asio::awaitable<std::string> agentId() = 0;
    // A visible task; hidden tasks are not answered.
    virtual asio::awaitable<std::optional<TaskRecord>> task(std::string taskId) = 0;
    virtual asio::awaitable<bool> isHidden(std::string taskId) = 0;
    // A phone task only the host keeps (a cut or failed turn its agent never recorded): its
    // agent has no session of it to delete.
    virtual asio::awaitable<bool> keptOnlyByHost(std::string taskId) = 0;
    // A visible task whose pending request has this id (the first such in the store's order).
    virtual asio::awaitable<std::optional<TaskRecord>> taskAwaiting(std::string requestId) = 0;
    // Marks the task hidden (persisted), drops its artifacts and forgets it.
    virtual asio::awaitable<void> hideTask(std::string taskId) = 0;
    // Tasks whose worktree, else project folder, is at or below `folder`.
    virtual asio::awaitable<std::vector<TaskRecord>> tasksInFolder(std::string folder) = 0;
    // Worktree folders recorded for the project, in the store's order.
    virtual asio::awaitable<std::vector<std::string>> worktreePaths(std::string projectPath) = 0;
    // The project a folder belongs to, if any.
    virtual asio::awaitable<std::optional<std::string>> projectPath(std::string folder) = 0;
    virtual asio::awaitable<void> setAutoApprove(bool enabled, std::string projectPath) = 0;
    // Fails with the store's refusal ("本机没有这个项目") for an unknown project.
    virtual asio::awaitable<void> removeProject(std::string projectPath) = 0;

    // Token-less live ownership, kept when the task already has an owner; true when this call
    // recorded the owner.
    virtual asio::awaitable<bool> takeLiveOwnership(std::string taskId) = 0;
    // Removes the token-less owner and starts the 30-second hand-off window.
    virtual asio::awaitable<void> releaseLiveOwnership(std::string taskId) = 0;
    // Notes a task the phone started and has it on disk before it returns; false when the
    // record could not be written.
    virtual asio::awaitable<bool> savePhoneStarted(std::string taskId) = 0;
    virtual asio::awaitable<void> markWendroTurn(std::string taskId, std::int64_t turnEndsBefore) = 0;
    virtual asio::awaitable<std::int64_t> turnEndCount(std::string taskId) = 0;

    // Applies an enable or disable command and answers its result (also for a missing payload).
    virtual asio::awaitable<CommandResult> handleSetConnectorEnabled(Command command) = 0;
    virtual asio::awaitable<void> reportSystemPermission(SystemPermissionNotice notice, std::optional<std::string> taskId,
                                                         std::string agentId) = 0;
    virtual asio::awaitable<void> publish(Event event) = 0;

    virtual asio::awaitable<std::string> homeDirectory() = 0;
    virtual asio::awaitable<std::optional<std::string>> projectsRoot() = 0;
    virtual asio::awaitable<bool> supportsProjectParent() = 0;

    // Shared, lock-guarded; read without awaiting.
    virtual ConnectorRegistry& connectorRegistry() = 0;
};

}  // namespace wendro
