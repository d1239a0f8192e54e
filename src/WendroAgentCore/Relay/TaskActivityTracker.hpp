#pragma once

// Current task counts and the tasks newly completed or failed since the previous refresh.

#include "WendroProtocol/TaskList.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

struct TaskActivityTracker {
    // Windows are measured on a monotonic clock, so a wall-clock jump neither repeats nor
    // swallows a count.
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Changes {
        std::int64_t completed = 0;
        std::int64_t failed = 0;
        bool operator==(const Changes&) const = default;
    };

    // A task counted for a kind of change is not counted again for it within this window.
    static constexpr std::chrono::seconds repeatWindow{30};

    std::int64_t runningCount = 0;
    std::int64_t approvalCount = 0;
    std::int64_t inputCount = 0;
    std::optional<std::map<std::string, TaskStatus>> statuses{};
    std::set<std::string> idleWaits{};
    std::map<std::string, TimePoint> completedAt{};
    std::map<std::string, TimePoint> failedAt{};

    bool operator==(const TaskActivityTracker&) const = default;

    Changes update(const TaskList& tasks, TimePoint now);
};

}  // namespace wendro
