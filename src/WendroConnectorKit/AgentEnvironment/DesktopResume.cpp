#include "WendroConnectorKit/AgentEnvironment/DesktopResume.hpp"

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"

#include <algorithm>

namespace wendro {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

}  // namespace

std::string DesktopResumeCommand::shellLine() const {
    std::string line = "cd " + quoted(workingDirectory) + " && ";
    if (!pathDirectories.empty()) line += "PATH=" + quoted(joined(pathDirectories, ":")) + ":\"$PATH\" ";
    line += quoted(executable);
    for (const auto& argument : arguments) line += " " + quoted(argument);
    return line;
}

namespace DesktopResume {

bool isSafeSessionId(const std::string& id) {
    if (id.empty() || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
               c == ':';
    });
}

std::optional<std::string> checkedSessionId(const std::string& id) {
    std::string sessionId(UnicodeText::trimmed(id));
    // Checked: the id becomes an argument of the agent's program.
    if (!isSafeSessionId(sessionId)) return std::nullopt;
    return sessionId;
}

std::optional<std::string> sessionId(const TaskRecord& task) {
    const std::string prefix = std::string(rawValue(task.source)) + ":";
    if (!task.id.starts_with(prefix)) return std::nullopt;
    return checkedSessionId(task.id.substr(prefix.size()));
}

DesktopResumeCommand inTaskFolder(const TaskRecord& task, std::string program, std::vector<std::string> arguments,
                                  bool keepsPath) {
    DesktopResumeCommand out{
        std::move(program), std::move(arguments), task.worktreePath ? *task.worktreePath : task.projectPath, {}};
    if (!keepsPath) out.pathDirectories = AgentBinary::executableDirectories(out.executable);
    return out;
}

}  // namespace DesktopResume

}  // namespace wendro
