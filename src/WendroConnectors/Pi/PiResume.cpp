#include "WendroConnectors/Pi/PiResume.hpp"

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"

namespace wendro {

std::optional<DesktopResumeCommand> PiResume::command(const TaskRecord& task, const std::string& program,
                                                      const DesktopResume::Finders& finders) {
    auto sessionId = DesktopResume::sessionId(task);
    if (!sessionId) return std::nullopt;
    auto file = finders.sessionFile ? finders.sessionFile(task.source, *sessionId)
                                    : PiSessionFile::fileURL(*sessionId, PiPaths().sessionsDirectory());
    if (!file) return std::nullopt;
    return DesktopResume::inTaskFolder(task, program, {"--session", *file}, false);
}

}  // namespace wendro
