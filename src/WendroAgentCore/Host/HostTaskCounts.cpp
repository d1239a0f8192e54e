#include "WendroAgentCore/Host/HostTaskCounts.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace wendro {

void HostTaskCounts::update(const TaskList& tasks, TaskActivityTracker::TimePoint now, ChangeSignal& signal) {
    std::vector<TaskRecord> pending;
    std::copy_if(tasks.begin(), tasks.end(), std::back_inserter(pending), [](const TaskRecord& task) {
        return task.status == TaskStatus::waitingApproval || task.status == TaskStatus::waitingInput;
    });
    std::stable_sort(pending.begin(), pending.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.updatedAt > b.updatedAt; });
    const auto count = static_cast<std::int64_t>(pending.size());
    signal.assign(pendingTasks_, std::move(pending));
    signal.assign(pendingCount_, count);

    const TaskActivityTracker::Changes changes = taskTracker_.update(tasks, now);
    signal.notify();
    signal.assign(runningTaskCount_, taskTracker_.runningCount);
    signal.assign(approvalTaskCount_, taskTracker_.approvalCount);
    signal.assign(inputTaskCount_, taskTracker_.inputCount);
    // The two totals only grow, and announce only when they do.
    if (changes.completed > 0) {
        completedTaskCount_ += changes.completed;
        signal.notify();
    }
    if (changes.failed > 0) {
        failedTaskCount_ += changes.failed;
        signal.notify();
    }
}

void HostTaskCounts::setPendingCount(std::int64_t count, ChangeSignal& signal) { signal.assign(pendingCount_, count); }

}  // namespace wendro
