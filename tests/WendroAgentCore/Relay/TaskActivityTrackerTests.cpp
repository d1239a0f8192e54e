#include "WendroAgentCore/Relay/TaskActivityTracker.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using namespace std::chrono_literals;
using Changes = TaskActivityTracker::Changes;

TaskRecord task(std::string id, TaskStatus status, bool pending = false) {
    TaskRecord t;
    t.id = std::move(id);
    t.status = status;
    if (pending) t.pendingRequest = PendingRequest{};
    return t;
}

const TaskActivityTracker::TimePoint t0{std::chrono::hours(1000)};

TEST(TaskActivityTracker, FirstUpdateIsABaselineAndCountsStatuses) {
    TaskActivityTracker tracker;
    std::vector<TaskRecord> tasks = {task("a", TaskStatus::completed), task("b", TaskStatus::completed),
                                     task("c", TaskStatus::failed), task("d", TaskStatus::running)};
    EXPECT_EQ(tracker.update(tasks, t0), Changes{});
    EXPECT_EQ(tracker.runningCount, 1);
    EXPECT_EQ(tracker.statuses->size(), 4u);
    EXPECT_EQ(tracker.update(tasks, t0 + 1s), Changes{});

    TaskActivityTracker counts;
    counts.update({task("x", TaskStatus::waitingApproval), task("x", TaskStatus::running),
                   task("i", TaskStatus::waitingInput, true), task("r", TaskStatus::waitingInput)},
                  t0);
    EXPECT_EQ(counts.approvalCount, 1);  // each entry of a repeated id counts under its own status
    EXPECT_EQ(counts.runningCount, 1);
    EXPECT_EQ(counts.inputCount, 1);
    EXPECT_EQ(counts.statuses->at("x"), TaskStatus::waitingApproval);
    EXPECT_EQ(counts.idleWaits, std::set<std::string>{"r"});

    TaskActivityTracker twice;
    twice.update({task("x", TaskStatus::waitingApproval), task("x", TaskStatus::waitingApproval)}, t0);
    EXPECT_EQ(twice.approvalCount, 2);

    TaskActivityTracker empty;
    empty.update({}, t0);
    ASSERT_TRUE(empty.statuses);
    EXPECT_TRUE(empty.statuses->empty());
    EXPECT_EQ(empty.update({task("n", TaskStatus::completed)}, t0 + 1s), Changes{});
}

TEST(TaskActivityTracker, CompletionsRepeatOnlyAfterTheWindow) {
    TaskActivityTracker tracker;
    tracker.update({task("t", TaskStatus::running)}, t0);
    EXPECT_EQ(tracker.update({task("t", TaskStatus::completed)}, t0), (Changes{1, 0}));
    EXPECT_EQ(tracker.completedAt.at("t"), t0);
    EXPECT_EQ(tracker.update({task("t", TaskStatus::running)}, t0 + 10s), Changes{});
    EXPECT_EQ(tracker.update({task("t", TaskStatus::completed)}, t0 + 20s), Changes{});
    EXPECT_EQ(tracker.update({task("t", TaskStatus::running)}, t0 + 25s), Changes{});
    EXPECT_EQ(tracker.update({task("t", TaskStatus::completed)}, t0 + 30s), (Changes{1, 0}));  // pruned at exactly 30 s
}

TEST(TaskActivityTracker, TransitionTable) {
    struct Case {
        TaskRecord before, after;
        Changes want;
    } cases[] = {
        {task("t", TaskStatus::waitingInput), task("t", TaskStatus::completed), {0, 0}},
        {task("t", TaskStatus::waitingInput, true), task("t", TaskStatus::completed), {1, 0}},
        {task("t", TaskStatus::idle), task("t", TaskStatus::completed), {1, 0}},
        {task("t", TaskStatus::waitingInput), task("t", TaskStatus::failed), {0, 1}},
        {task("t", TaskStatus::running), task("t", TaskStatus::interrupted), {0, 1}},
        {task("t", TaskStatus::interrupted), task("t", TaskStatus::failed), {0, 0}},
        {task("t", TaskStatus::failed), task("t", TaskStatus::completed), {1, 0}},
        {task("t", TaskStatus::completed), task("t", TaskStatus::failed), {0, 1}},
        {task("u", TaskStatus::running), task("t", TaskStatus::failed), {0, 0}},
    };
    for (const auto& c : cases) {
        TaskActivityTracker tracker;
        tracker.update({c.before}, t0);
        EXPECT_EQ(tracker.update({c.after}, t0 + 1s), c.want)
            << static_cast<int>(c.before.status) << " -> " << static_cast<int>(c.after.status);
    }
}

}  // namespace
}  // namespace wendro
