#include "WendroConnectors/OpenClaw/OpenClawAgent.hpp"

#include "WendroConnectors/OpenClaw/OpenClawGatewaySlot.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPresence.hpp"
#include "WendroConnectors/OpenClaw/OpenClawResume.hpp"

namespace wendro {

BuiltInAgent openClawAgent() {
    return {
        .kind = ConnectorKind::openclaw,
        .displayName = "OpenClaw",
        .defaultEnabled = false,
        .reportsWhenUnavailable = false,
        .presence = &OpenClawPresence::probe,
        .watched = &OpenClawPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return OpenClawPaths::locateExecutable(fs); },
        .resume = &OpenClawResume::command,
        .resumesAtComputer = true,
        .slot = openClawGatewaySlot,
        .shutdownOrder = 6,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false, .startsWithoutFolder = true},
        .notificationName = "OpenClaw",
    };
}

}  // namespace wendro
