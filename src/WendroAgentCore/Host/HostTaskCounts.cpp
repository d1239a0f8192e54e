#include "WendroAgentCore/Host/HostTaskCounts.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace wendro {

void HostTaskCounts::update(const TaskList& tasks, TaskActivityTracker::TimePoint now, ObservationRegistrar& registrar) {
    std::vector<TaskRecord> pending;
    std::copy_if(tasks.begin(), tasks.end(), std::back_inserter(pending), [](const TaskRecord& task) {
        return task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput;
    });
    std::stable_sort(pending.begin(), pending.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.updatedAt > b.updatedAt; });
    const auto count = static_cast<std::int64_t>(pending.size());
    registrar.assign("pendingTasks", pendingTasks_, std::move(pending));
    registrar.assign("pendingCount", pendingCount_, count);

    TaskActivityTracker::Changes changes;
    registrar.withMutation("taskTracker", [&] { changes = taskTracker_.update(tasks, now); });
    registrar.assign("runningTaskCount", runningTaskCount_, taskTracker_.runningCount);
    registrar.assign("approvalTaskCount", approvalTaskCount_, taskTracker_.approvalCount);
    registrar.assign("inputTaskCount", inputTaskCount_, taskTracker_.inputCount);
    // The two totals only grow, and announce only when they do.
    if (changes.completed > 0) registrar.withMutation("completedTaskCount", [&] { completedTaskCount_ += changes.completed; });
    if (changes.failed > 0) registrar.withMutation("failedTaskCount", [&] { failedTaskCount_ += changes.failed; });
}

void HostTaskCounts::setPendingCount(std::int64_t count, ObservationRegistrar& registrar) {
    registrar.assign("pendingCount", pendingCount_, count);
}

}  // namespace wendro
