#include "WendroConnectors/Claude/ClaudeAgent.hpp"

#include "WendroConnectors/Claude/ClaudeCodeSlot.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"
#include "WendroConnectors/Claude/ClaudePresence.hpp"
#include "WendroConnectors/Claude/ClaudeResume.hpp"

namespace wendro {

BuiltInAgent claudeAgent() {
    return {
        .kind = ConnectorKind::claude,
        .displayName = "Claude Code",
        .defaultEnabled = true,
        .reportsWhenUnavailable = true,
        .presence = &ClaudePresence::probe,
        .watched = &ClaudePresence::watched,
        .locate = [](const FileSystemAccess& fs) { return ClaudePaths::findExecutable(fs); },
        .resume = &ClaudeResume::command,
        .resumesAtComputer = true,
        .slot = claudeCodeSlot,
        // First: the hook requests it holds are answered before anything else stops.
        .shutdownOrder = 1,
        .capabilities = {.autoApprove = true, .images = true, .deletesDesktopSessions = true},
        .notificationName = "Claude",
    };
}

}  // namespace wendro
