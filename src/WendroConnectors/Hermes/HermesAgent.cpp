#include "WendroConnectors/Hermes/HermesAgent.hpp"

#include "WendroConnectors/Hermes/HermesPaths.hpp"
#include "WendroConnectors/Hermes/HermesPresence.hpp"
#include "WendroConnectors/Hermes/HermesResume.hpp"
#include "WendroConnectors/Hermes/HermesSlot.hpp"

namespace wendro {

BuiltInAgent hermesAgent() {
    return {
        .kind = ConnectorKind::hermes,
        .displayName = "Hermes",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = &HermesPresence::probe,
        .watched = &HermesPresence::watched,
        .locate = [](const FileSystemAccess& fs) { return HermesPaths::locateExecutable(fs); },
        .resume = &HermesResume::command,
        .resumesAtComputer = true,
        .slot = hermesSlot,
        .shutdownOrder = 4,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false},
        .notificationName = "Hermes",
    };
}

}  // namespace wendro
