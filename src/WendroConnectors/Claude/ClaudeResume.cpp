#include "WendroConnectors/Claude/ClaudeResume.hpp"

#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

std::optional<DesktopResumeCommand> ClaudeResume::command(const TaskRecord& task, const std::string& program,
                                                          const DesktopResume::Finders&) {
    auto sessionId = DesktopResume::sessionId(task);
    if (!sessionId) return std::nullopt;
    return DesktopResume::inTaskFolder(task, program, {"--resume", *sessionId}, true);
}

}  // namespace wendro
