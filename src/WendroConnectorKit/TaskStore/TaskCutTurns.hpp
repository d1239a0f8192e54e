#pragma once

// The tasks whose turn was cut, each with what it had streamed, kept in cut-turns.json beside
// phone-tasks.json: the phone tasks a shutdown cut, the turns a stop ended, and the turns that
// failed. Such a task shows `interrupted` (or `failed`, with its reason) with that text, after a
// restart too, whatever an agent's own store reads back, until a new turn starts. Each cut keeps
// the task's record, so that a task the agent never wrote down (a run that failed before its
// agent recorded anything) still comes back. Part of the task store: used on its executor only.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class TaskCutTurns {
public:
    // Beside the phone-tasks file.
    static constexpr const char* fileName = "cut-turns.json";
    // A record updated this long after the cut belongs to a later turn (one run at the computer).
    static constexpr std::chrono::seconds laterTurnMargin{60};

    // Reads the cuts kept beside the phone-tasks file; none without that file.
    void load(const std::optional<std::filesystem::path>& phoneTasksFile);

    // Shutting down: nothing starts a turn any more, so from now on nothing ends a cut.
    void startCutting() { cutting_ = true; }
    // A turn live at the shutdown, as the store has it.
    void note(const TaskRecord& task, Clock::WallTime at);
    // A connector reports the task `interrupted` or `failed`. `endsTurn`: the store had its turn
    // live, so this is a stop or a failure; otherwise only a cut already kept takes the report's
    // text and record.
    void noteStop(const TaskRecord& task, bool endsTurn, Clock::WallTime now);
    // The oldest cuts go first.
    void keepAtMost(std::size_t count);
    bool holds(const std::string& taskId) const { return cuts_.count(taskId) > 0; }
    // The task was deleted: its cut goes with it.
    void forget(const std::string& taskId);
    // The records kept with the cuts, as the tasks were when they were cut.
    std::vector<TaskRecord> records() const;

    // The record as the store keeps it while its turn stays cut: `interrupted` (or `failed`), with
    // the cut turn's text. None when the task has no cut, or when this record ends it: a connector
    // driving the task again, or a list that shows a later turn (the cut is then written away).
    std::optional<TaskRecord> apply(const TaskRecord& record, bool fromList);

    // Writes the file when a cut was noted since the last write.
    void flush();

private:
    struct CutTurn {
        std::string lastMessage;
        Clock::WallTime at;
        std::optional<TaskRecord> record;
        TaskStatus status = TaskStatus::interrupted;
    };
    void write();

    std::map<std::string, CutTurn> cuts_;
    std::optional<std::filesystem::path> file_;
    bool changed_ = false;
    bool cutting_ = false;
};

}  // namespace wendro
