#pragma once

// The command that continues a phone task at the computer, in the agent's own terminal program:
// which program, its arguments, the folder, and the folders that go first on PATH.

#include "WendroProtocol/TaskRecord.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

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

// Where the agents' programs and Pi's session files are found.
struct Finders {
    // The program of a source (for acp: the OpenCode program).
    std::function<std::optional<std::string>(TaskSource)> program;
    // Pi's file of a session id.
    std::function<std::optional<std::string>(const std::string& sessionId)> piSessionFile;

    static Finders standard();
};

// None when the agent has no resume command, its program is not found, or the task id holds no
// usable session id. Blocks on file-system look-ups.
std::optional<DesktopResumeCommand> command(const TaskRecord& task, const Finders& finders = Finders::standard());

// A session id that may stand as one argument of a command: not an option, only the characters
// session ids are made of.
bool isSafeSessionId(const std::string& id);

}  // namespace DesktopResume

}  // namespace wendro
