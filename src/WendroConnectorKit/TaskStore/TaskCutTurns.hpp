#pragma once

// The phone tasks whose turn a shutdown cut, each with what it had streamed, kept in
// cut-turns.json beside phone-tasks.json. Such a task shows `interrupted` with that text, after a
// restart too, until a new turn starts. Part of the task store: used on its executor only.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

class TaskCutTurns {
public:
    // A record updated this long after the cut belongs to a later turn (one run at the computer).
    static constexpr std::chrono::seconds laterTurnMargin{60};

    // Reads the cuts kept beside the phone-tasks file; none without that file.
    void load(const std::optional<std::filesystem::path>& phoneTasksFile);

    // Shutting down: nothing starts a turn any more, so from now on nothing ends a cut.
    void startCutting() { cutting_ = true; }
    void note(const std::string& taskId, std::string lastMessage, Clock::WallTime at);
    // The oldest cuts go first.
    void keepAtMost(std::size_t count);

    // The record as the store keeps it while its turn stays cut: `interrupted`, with the cut
    // turn's text. None when the task has no cut, or when this record ends it: a connector
    // driving the task again, or a list that shows a later turn (the cut is then written away).
    std::optional<TaskRecord> apply(const TaskRecord& record, bool fromList);

    // Writes the file when a cut was noted since the last write.
    void flush();

private:
    struct CutTurn {
        std::string lastMessage;
        Clock::WallTime at;
    };
    void write();

    std::map<std::string, CutTurn> cuts_;
    std::optional<std::filesystem::path> file_;
    bool changed_ = false;
    bool cutting_ = false;
};

}  // namespace wendro
