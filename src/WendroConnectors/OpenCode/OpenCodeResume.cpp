#include "WendroConnectors/OpenCode/OpenCodeResume.hpp"

#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

std::optional<DesktopResumeCommand> OpenCodeResume::command(const TaskRecord& task, const std::string& program,
                                                            const DesktopResume::Finders&) {
    if (task.source != TaskSource::acp || task.connectorId != "opencode") return std::nullopt;
    if (!task.id.starts_with(std::string(rawValue(task.source)) + ":")) return std::nullopt;
    auto parts = AcpTaskID::parse(task.id);
    if (!parts || parts->connectorId != "opencode") return std::nullopt;
    auto sessionId = DesktopResume::checkedSessionId(parts->sessionId);
    if (!sessionId) return std::nullopt;
    return DesktopResume::inTaskFolder(task, program, {"--session", *sessionId}, false);
}

}  // namespace wendro
