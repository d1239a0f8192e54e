#include "WendroConnectors/Codex/CodexAgent.hpp"

#include "WendroConnectors/Codex/CodexAppServerSlot.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"
#include "WendroConnectors/Codex/CodexPresence.hpp"
#include "WendroConnectors/Codex/CodexResume.hpp"

namespace wendro {

BuiltInAgent codexAgent() {
    return {
        .kind = ConnectorKind::codex,
        .displayName = "Codex",
        .defaultEnabled = true,
        .reportsWhenUnavailable = true,
        .presence = &CodexPresence::probe,
        .watched = &CodexPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return CodexPaths::findExecutable(fs); },
        .resume = &CodexResume::command,
        .resumesAtComputer = true,
        .slot = codexSlot,
        .shutdownOrder = 2,
        .capabilities = {.autoApprove = true, .images = true, .deletesDesktopSessions = true},
        .notificationName = "Codex",
        .readsAgentHome = true,
    };
}

}  // namespace wendro
