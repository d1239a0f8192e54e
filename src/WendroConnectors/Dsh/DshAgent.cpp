#include "WendroConnectors/Dsh/DshAgent.hpp"

#include "WendroConnectors/Dsh/DeepSeekHarnessSlot.hpp"
#include "WendroConnectors/Dsh/DshPresence.hpp"

namespace wendro {

BuiltInAgent dshAgent() {
    return {
        .kind = ConnectorKind::dsh,
        .displayName = "DeepSeek Harness",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = &DshPresence::probe,
        .watched = &DshPresence::watched,
        .locate = {},  // found by its installation probe
        .resume = {},
        .resumesAtComputer = false,
        .slot = deepSeekHarnessSlot,
        .shutdownOrder = 7,
        .capabilities = {.autoApprove = false, .images = false, .deletesDesktopSessions = false},
        .notificationName = "DeepSeek Harness",
    };
}

}  // namespace wendro
