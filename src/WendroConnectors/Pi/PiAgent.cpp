#include "WendroConnectors/Pi/PiAgent.hpp"

#include "WendroConnectors/Pi/PiPaths.hpp"
#include "WendroConnectors/Pi/PiPresence.hpp"
#include "WendroConnectors/Pi/PiResume.hpp"
#include "WendroConnectors/Pi/PiSlot.hpp"

namespace wendro {

BuiltInAgent piAgent() {
    return {
        .kind = ConnectorKind::pi,
        .displayName = "Pi",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = &PiPresence::probe,
        .watched = &PiPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return PiPaths::locateExecutable(fs); },
        .resume = &PiResume::command,
        .resumesAtComputer = true,
        .slot = piSlot,
        .shutdownOrder = 3,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false},
        .notificationName = "Pi",
    };
}

}  // namespace wendro
