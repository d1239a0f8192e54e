#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcherSupport.hpp"

#include <set>

namespace wendro {

using namespace dispatching;

// ---------------------------------------------------------------------------------------------
// Task-scoped operations

void CommandDispatcher::decrementActive(const std::string& taskId) {
    auto found = activeTaskCommands_.find(taskId);
    const std::int64_t left = (found == activeTaskCommands_.end() ? 1 : found->second) - 1;
    if (left > 0) {
        found->second = left;
    } else if (found != activeTaskCommands_.end()) {
        activeTaskCommands_.erase(found);
    }
}

asio::awaitable<CommandDispatcher::GuardResult> CommandDispatcher::runOnTaskConnector(std::string taskId,
                                                                                      TaskOperation operation) {
    const ConnectorKind kind = kindOfTaskId(taskId);
    auto connector = connectorFor(kind);
    auto record = co_await store_->task(taskId);
    if (!record || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    // No suspension from these checks to the count, so a delete or merge that starts later
    // sees this command.
    if (deletingTasks_.contains(taskId)) {
        throw DispatchFailure("这个会话正在删除", taskId);
    }
    if (isMerging(taskId, taskFolder(*record))) {
        throw DispatchFailure("这个会话正在合并", taskId);
    }
    ++activeTaskCommands_[taskId];

    std::exception_ptr error;
    GuardResult result;
    // A connector that drives the task holds its own owner; a failure here must not take it away.
    bool tookOwnership = false;
    try {
        tookOwnership = co_await store_->takeLiveOwnership(taskId);
        ConnectorOutcome outcome = co_await operation(connector);
        const std::string resulting = qualifiedTaskId(outcome.taskId, kind);
        std::vector<std::string> owned{taskId};
        if (resulting != taskId) {
            co_await store_->takeLiveOwnership(resulting);
            owned.push_back(resulting);
        }
        for (const auto& id : owned) {
            if (!(outcome.retainsLiveOwnership && id == resulting)) {
                co_await store_->releaseLiveOwnership(id);
            }
        }
        result = GuardResult{resulting, outcome.runsUnderWendro && connector->ownsAgentProcess()};
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        decrementActive(taskId);
        co_return result;
    }
    if (tookOwnership) co_await store_->releaseLiveOwnership(taskId);
    decrementActive(taskId);
    if (isCancelled(error)) {
        std::rethrow_exception(error);
    }
    DispatchFailure failure(errorText(error), taskId, false);
    try {
        std::rethrow_exception(error);
    } catch (const DispatchFailure& own) {
        failure.diagnosis = own.diagnosis;
        failure.rejectedByDispatcher = own.rejectedByDispatcher;
    } catch (const FailureDiagnosing& diagnosing) {
        failure.diagnosis = diagnosing.diagnosis();
    } catch (...) {
    }
    try {
        std::rethrow_exception(error);
    } catch (const ConnectorError& connectorError) {
        // The failure log line must still withhold the connector's private text.
        failure.containsPrivateDetail = connectorError.containsPrivateDetail();
    } catch (...) {
    }
    throw failure;
}

// ---------------------------------------------------------------------------------------------
// Deleting tasks

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::deleteTask(std::string taskId) {
    if (co_await store_->isHidden(taskId)) {
        co_return PerformResult{taskId, 0, true};
    }
    auto record = co_await store_->task(taskId);
    if (!record) {
        throw DispatchFailure("本机没有这个会话", taskId);
    }
    // The agent never recorded the task: there is no session of its own to delete, whatever the agent.
    bool hostsAlone = co_await store_->keptOnlyByHost(taskId);
    const std::string busy = "会话还在进行中，等它停下来再删除";
    if (isActive(record->status) || activeTaskCommands_.contains(taskId) || isMerging(taskId, taskFolder(*record)) ||
        deletingTasks_.contains(taskId)) {
        throw DispatchFailure(busy, taskId);
    }
    auto connector = connectorFor(record->connectorRef().kind);
    const ConnectorKind kind = connector->kind();
    const bool deletesSessions = capabilitiesOf(kind).deletesDesktopSessions;
    const std::string cannotDelete(ConnectorRefusal::cannotDeleteDesktopSession);
    if (!deletesSessions && !hostsAlone) {
        throw DispatchFailure(cannotDelete, taskId);
    }
    deletingTasks_.insert(taskId);
    std::exception_ptr error;
    try {
        auto again = co_await store_->task(taskId);
        if (!again || isActive(again->status)) {
            throw DispatchFailure(busy, taskId);
        }
        // The agent's list may have shown the session meanwhile.
        hostsAlone = co_await store_->keptOnlyByHost(taskId);
        if (!hostsAlone && !deletesSessions) {
            throw DispatchFailure(cannotDelete, taskId);
        }
        if (!hostsAlone) co_await connector->deleteDesktopSession(taskId);
        co_await store_->hideTask(taskId);
    } catch (...) {
        error = std::current_exception();
    }
    deletingTasks_.erase(taskId);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return PerformResult{taskId, 0, true};
}

// ---------------------------------------------------------------------------------------------
// Merging worktrees

namespace {

asio::awaitable<void> archiveSessions(std::vector<std::pair<std::string, std::shared_ptr<TaskConnector>>> sessions) {
    for (auto& [taskId, connector] : sessions) {
        co_await connector->archiveOnProjectRemoval(taskId);
    }
}

}  // namespace

bool CommandDispatcher::worktreeInUse(const std::string& taskId, const TaskRecord& record, const std::vector<TaskRecord>& tasks,
                                      const std::string& folder) const {
    bool working = isActive(record.status);
    std::set<std::string> ids{taskId};
    for (const auto& task : tasks) {
        working = working || isActive(task.status);
        ids.insert(task.id);
    }
    for (const auto& id : ids) {
        working = working || activeTaskCommands_.contains(id) || deletingTasks_.contains(id);
    }
    for (const auto& [started, count] : activeStartDirectories_) {
        working = working || (count > 0 && atOrBelow(started, folder));
    }
    return working;
}

asio::awaitable<void> CommandDispatcher::hideMergedTasks(std::string taskId, std::string folder) {
    auto remaining = co_await store_->tasksInFolder(folder);
    std::set<std::string> drop{taskId};
    for (const auto& task : remaining) {
        drop.insert(task.id);
    }
    std::vector<std::pair<std::string, std::shared_ptr<TaskConnector>>> sessions;
    for (const auto& id : drop) {
        co_await store_->hideTask(id);
        if (auto idKind = connectorKindOfTaskId(id)) {
            if (auto found = connectors_.find(*idKind); found != connectors_.end()) {
                sessions.emplace_back(id, found->second);
            }
        }
    }
    if (!sessions.empty()) {
        spawnTask(strand(), "dispatcher.archive", archiveSessions(std::move(sessions)));
    }
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::mergeWorktree(std::string taskId) {
    const ConnectorKind kind = kindOfTaskId(taskId);
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用", taskId);
    }
    auto record = co_await store_->task(taskId);
    if (!record) {
        if (co_await store_->isHidden(taskId)) {
            co_return PerformResult{taskId, 0, true};
        }
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    const std::string notManaged = "这个会话不是从手机开的 worktree，没法合并";
    if (!services_.worktrees) {
        throw DispatchFailure(notManaged, taskId);
    }
    auto worktree = co_await services_.worktrees->managedWorktree(taskFolder(*record));
    if (!worktree) {
        throw DispatchFailure(notManaged, taskId);
    }
    const std::string busy = "会话还在进行中，等它停下来再合并";
    auto first = co_await store_->tasksInFolder(worktree->path);
    {
        // No suspension from here to the registration.
        if (worktreeInUse(taskId, *record, first, worktree->path)) {
            throw DispatchFailure(busy, taskId);
        }
        for (const auto& [other, tree] : merging_) {
            if (tree.path == worktree->path) {
                throw DispatchFailure("这个会话正在合并", taskId);
            }
        }
        merging_[taskId] = *worktree;
    }
    std::exception_ptr error;
    PerformResult result{taskId, 0, true};
    try {
        auto second = co_await store_->tasksInFolder(worktree->path);
        auto current = co_await store_->task(taskId);
        bool working = current && isActive(current->status);
        for (const auto& task : second) {
            working = working || isActive(task.status);
        }
        if (working) {
            throw DispatchFailure(busy, taskId);
        }
        WorktreeMergeOutcome outcome{};
        std::exception_ptr mergeError;
        try {
            outcome = co_await services_.worktrees->mergeWorktree(*worktree, record->title);
        } catch (...) {
            mergeError = std::current_exception();
        }
        if (mergeError) {
            throw DispatchFailure(errorText(mergeError), taskId);
        }
        if (outcome == WorktreeMergeOutcome::mergedButKept) {
            throw DispatchFailure(
                "已经合并到 " + worktree->baseBranch + "，但 worktree 里又有新的改动，没有删除；可以再合并一次", taskId);
        }
        co_await hideMergedTasks(taskId, worktree->path);
    } catch (...) {
        error = std::current_exception();
    }
    merging_.erase(taskId);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return result;
}

}  // namespace wendro
