#pragma once

// The command that continues a phone task at the computer, in the agent's own terminal program:
// which program, its arguments, the folder, and the folders that go first on PATH. Each agent
// builds its own from the pieces here.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct TaskRecord;
enum class TaskSource;

struct DesktopResumeCommand {
    std::string executable;
    std::vector<std::string> arguments;
    std::string workingDirectory;
    std::vector<std::string> pathDirectories;  // empty: PATH stays as it is
    bool operator==(const DesktopResumeCommand&) const = default;

    // One shell line that does all of it; every word in apostrophes.
    std::string shellLine() const;
};

namespace DesktopResume {

// Where the agents' programs and session files are found. An empty finder: the standard
// look-up (the agent's locator, its own session files).
struct Finders {
    // The program of a source (for acp: the agent's own program).
    std::function<std::optional<std::string>(TaskSource)> program;
    // The file of a session id, for agents that resume from a file.
    std::function<std::optional<std::string>(TaskSource, const std::string& sessionId)> sessionFile;

    static Finders standard() { return {}; }
};

// A session id that may stand as one argument of a command: not an option, only the characters
// session ids are made of.
bool isSafeSessionId(const std::string& id);

// The checked session id after "<source>:" of the task's id; none when there is none.
std::optional<std::string> sessionId(const TaskRecord& task);
// A session id found elsewhere in the task id, trimmed and checked.
std::optional<std::string> checkedSessionId(const std::string& id);

// In the task's folder (its worktree when it has one); an agent that does not keep PATH has its
// program's folders put first.
DesktopResumeCommand inTaskFolder(const TaskRecord& task, std::string program, std::vector<std::string> arguments,
                                  bool keepsPath);

}  // namespace DesktopResume

}  // namespace wendro
