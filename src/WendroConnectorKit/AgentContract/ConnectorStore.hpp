#pragma once

// What a connector needs of the task store: its task records, live ownership, the source's
// list and projects, the snapshot, automatic approval and the connector registry. The task
// store is adapted to it (TaskStoreConnectorStore); tests fake it.
//
// The store lives on one executor (the main context). The plain calls, named "…Now", run there
// only and none suspends; code on another executor awaits the operation of the same name without
// "Now", which runs it there and resumes the caller on its own executor. `connectors()` is shared
// and lock-guarded: any thread.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/TaskStore/OwnerToken.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class ConnectorRegistry;

class ConnectorStore : public std::enable_shared_from_this<ConnectorStore> {
public:
    // A record a connector publishes as live (see claim).
    struct Claim {
        TaskRecord record;
        bool notify = true;
    };

    virtual ~ConnectorStore() = default;

    virtual const asio::any_io_executor& executor() const = 0;
    virtual ConnectorRegistry& connectors() = 0;

    // --- plain calls, on the store's executor ---
    // The host's own agent id (empty while unpaired).
    virtual std::string agentIdNow() const = 0;
    virtual std::optional<TaskRecord> taskNow(std::string_view taskId) const = 0;
    virtual void upsertNow(const TaskRecord& record, bool notify = true) = 0;
    // With `keepExisting`, an owner already recorded stays whatever the token. True when the task
    // had no owner before.
    virtual bool takeLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token, bool keepExisting = false) = 0;
    // Removes the owner holding `token` (none: the token-less one) and starts the hand-off window.
    virtual void releaseLiveOwnershipNow(std::string_view taskId, std::optional<OwnerToken> token) = 0;
    virtual void forgetTaskNow(std::string_view taskId) = 0;
    // Marks the task hidden (persisted) and forgets it.
    virtual void hideTaskNow(std::string_view taskId) = 0;
    // The source's full list of tasks, and its projects.
    virtual void syncNow(TaskSource source, const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects) = 0;
    // The ACP agents' lists; `connectorIds`: the agents whose list is complete.
    virtual void syncAcpNow(const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects,
                            const std::set<std::string>& connectorIds) = 0;
    virtual void publishSnapshotNow() = 0;
    virtual bool autoApprovesNow(std::string_view taskId, std::optional<std::string_view> projectPath) const = 0;
    // The folder the agent works in when it names none of its own (none: it has none).
    virtual void setAgentWorkspaceNow(std::optional<std::string> path, TaskSource source) = 0;

    // --- the same from any executor ---
    asio::awaitable<std::optional<TaskRecord>> task(std::string taskId);
    asio::awaitable<void> upsert(TaskRecord record, bool notify = true);
    // Takes token-less live ownership unless the task already has an owner, then upserts;
    // `notify`: the change may ring on the phone.
    asio::awaitable<void> claim(TaskRecord record, bool notify = true);
    asio::awaitable<bool> takeLiveOwnership(std::string taskId, std::optional<OwnerToken> token, bool keepExisting = false);
    asio::awaitable<void> releaseLiveOwnership(std::string taskId, std::optional<OwnerToken> token);
    asio::awaitable<void> forgetTask(std::string taskId);
    asio::awaitable<void> hideTask(std::string taskId);
    asio::awaitable<void> sync(TaskSource source, std::vector<TaskRecord> tasks, std::vector<Project> projects);
    // Syncs the source's list with the projects its tasks name, under the store's agent id.
    asio::awaitable<void> syncWithTheirProjects(TaskSource source, std::vector<TaskRecord> tasks);
    // In one turn of the store: each claim, then the tasks gone forgotten, then the source synced
    // with no list of its own and `projects`.
    asio::awaitable<void> claimAll(TaskSource source, std::vector<Claim> claims, std::vector<std::string> gone,
                                   std::vector<Project> projects);
    asio::awaitable<void> publishSnapshot();
    asio::awaitable<bool> autoApproves(std::string taskId, std::optional<std::string> projectPath);
    asio::awaitable<void> setAgentWorkspace(std::optional<std::string> path, TaskSource source);
    // Records the agent's models and publishes a snapshot when that changed them.
    asio::awaitable<void> setModels(std::vector<ModelOption> models, ConnectorKind kind);
};

}  // namespace wendro
