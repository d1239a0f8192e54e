#pragma once

// The tasks as the host's status counts them: those that wait for the user, newest first, and
// how many run, wait for an approval or an input, and have ended since start-up. Each change is
// told through the signal of the service that keeps them.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Relay/TaskActivityTracker.hpp"

#include <cstdint>
#include <vector>

namespace wendro {

class HostTaskCounts {
public:
    // After a read of the store's tasks.
    void update(const TaskList& tasks, TaskActivityTracker::TimePoint now, ChangeSignal& signal);
    // The Codex history observer's count of waiting tasks.
    void setPendingCount(std::int64_t count, ChangeSignal& signal);

    const std::vector<TaskRecord>& pendingTasks() const { return pendingTasks_; }
    std::int64_t pendingCount() const { return pendingCount_; }
    const TaskActivityTracker& taskTracker() const { return taskTracker_; }
    std::int64_t runningTaskCount() const { return runningTaskCount_; }
    std::int64_t approvalTaskCount() const { return approvalTaskCount_; }
    std::int64_t inputTaskCount() const { return inputTaskCount_; }
    std::int64_t completedTaskCount() const { return completedTaskCount_; }
    std::int64_t failedTaskCount() const { return failedTaskCount_; }

private:
    std::vector<TaskRecord> pendingTasks_;
    std::int64_t pendingCount_ = 0;
    TaskActivityTracker taskTracker_;
    std::int64_t runningTaskCount_ = 0;
    std::int64_t approvalTaskCount_ = 0;
    std::int64_t inputTaskCount_ = 0;
    std::int64_t completedTaskCount_ = 0;
    std::int64_t failedTaskCount_ = 0;
};

}  // namespace wendro
