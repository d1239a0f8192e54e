#include "WendroConnectors/OpenClaw/OpenClawResume.hpp"

#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

std::optional<DesktopResumeCommand> OpenClawResume::command(const TaskRecord& task, const std::string& program,
                                                            const DesktopResume::Finders&) {
    auto sessionId = DesktopResume::sessionId(task);
    if (!sessionId) return std::nullopt;
    return DesktopResume::inTaskFolder(task, program, {"tui", "--session", *sessionId}, false);
}

}  // namespace wendro
