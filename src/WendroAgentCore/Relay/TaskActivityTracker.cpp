#include "WendroAgentCore/Relay/TaskActivityTracker.hpp"

namespace wendro {

namespace {

bool isFailure(TaskStatus s) { return s == TaskStatus::failed || s == TaskStatus::interrupted; }

void prune(std::map<std::string, TaskActivityTracker::TimePoint>& times, TaskActivityTracker::TimePoint now) {
    std::erase_if(times, [&](const auto& entry) { return now - entry.second >= TaskActivityTracker::repeatWindow; });
}

}  // namespace

TaskActivityTracker::Changes TaskActivityTracker::update(const TaskList& tasks, TimePoint now) {
    runningCount = approvalCount = inputCount = 0;
    std::map<std::string, TaskStatus> current;
    std::set<std::string> idle;
    for (const auto& task : tasks) {
        const bool pending = task.pendingRequest.has_value();
        if (task.status == TaskStatus::running) ++runningCount;
        if (task.status == TaskStatus::waitingApproval) ++approvalCount;
        if (task.status == TaskStatus::waitingInput && pending) ++inputCount;
        if (task.status == TaskStatus::waitingInput && !pending) idle.insert(task.id);
        current.emplace(task.id, task.status);  // the first entry of a repeated id stays
    }
    std::set<std::string> previousIdle = std::move(idleWaits);
    idleWaits = std::move(idle);

    if (!statuses) {
        statuses = std::move(current);
        return {};
    }
    prune(completedAt, now);
    prune(failedAt, now);

    Changes changes;
    for (const auto& [id, status] : current) {
        auto old = statuses->find(id);
        if (old == statuses->end()) continue;
        if (status == TaskStatus::completed && old->second != TaskStatus::completed && !previousIdle.contains(id) &&
            !completedAt.contains(id)) {
            completedAt[id] = now;
            ++changes.completed;
        }
        if (isFailure(status) && !isFailure(old->second) && !failedAt.contains(id)) {
            failedAt[id] = now;
            ++changes.failed;
        }
    }
    statuses = std::move(current);
    return changes;
}

}  // namespace wendro
