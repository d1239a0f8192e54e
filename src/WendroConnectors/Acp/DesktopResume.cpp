#include "WendroConnectors/Acp/DesktopResume.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"
#include "WendroConnectors/OpenCode/OpenCodeSessionReader.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"
#include "WendroProtocol/UnicodeText.hpp"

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

Finders Finders::standard() {
    Finders finders;
    finders.program = [](TaskSource source) -> std::optional<std::string> {
        switch (source) {
            case TaskSource::codex: return CodexPaths::findExecutable();
            case TaskSource::claude: return ClaudePaths::findExecutable();
            case TaskSource::hermes: return HermesPaths::locateExecutable();
            case TaskSource::pi: return PiPaths::locateExecutable();
            case TaskSource::openclaw: return OpenClawPaths::locateExecutable();
            case TaskSource::acp: return OpenCodeSessionReader::locateExecutable();
            case TaskSource::dsh: return std::nullopt;
        }
        return std::nullopt;
    };
    finders.piSessionFile = [](const std::string& sessionId) {
        return PiSessionFile::fileURL(sessionId, PiPaths().sessionsDirectory());
    };
    return finders;
}

bool isSafeSessionId(const std::string& id) {
    if (id.empty() || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
               c == ':';
    });
}

std::optional<DesktopResumeCommand> command(const TaskRecord& task, const Finders& finders) {
    if (task.source == TaskSource::dsh) return std::nullopt;
    if (task.source == TaskSource::acp && task.connectorId != "opencode") return std::nullopt;
    auto program = finders.program(task.source);
    if (!program) return std::nullopt;

    const std::string prefix = std::string(rawValue(task.source)) + ":";
    if (!task.id.starts_with(prefix)) return std::nullopt;
    std::string sessionId;
    if (task.source == TaskSource::acp) {
        auto parts = AcpTaskID::parse(task.id);
        if (!parts || parts->connectorId != "opencode") return std::nullopt;
        sessionId = parts->sessionId;
    } else {
        sessionId = task.id.substr(prefix.size());
    }
    sessionId = std::string(UnicodeText::trimmed(sessionId));
    // Checked: the id becomes an argument of the agent's program.
    if (!isSafeSessionId(sessionId)) return std::nullopt;

    DesktopResumeCommand out{*program, {}, task.worktreePath ? *task.worktreePath : task.projectPath, {}};
    switch (task.source) {
        case TaskSource::codex: out.arguments = {"resume", sessionId}; break;
        case TaskSource::claude: out.arguments = {"--resume", sessionId}; break;
        case TaskSource::hermes: out.arguments = {"--resume", sessionId}; break;
        case TaskSource::pi: {
            auto file = finders.piSessionFile(sessionId);
            if (!file) return std::nullopt;
            out.arguments = {"--session", *file};
            break;
        }
        case TaskSource::openclaw: out.arguments = {"tui", "--session", sessionId}; break;
        case TaskSource::acp: out.arguments = {"--session", sessionId}; break;
        case TaskSource::dsh: return std::nullopt;
    }
    if (task.source != TaskSource::codex && task.source != TaskSource::claude)
        out.pathDirectories = AgentBinary::executableDirectories(*program);
    return out;
}

}  // namespace DesktopResume

}  // namespace wendro
