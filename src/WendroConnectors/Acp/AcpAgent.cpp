#include "WendroConnectors/Acp/AcpAgent.hpp"

namespace wendro {

BuiltInAgent acpAgent(AcpSessionDatabases databases) {
    return {
        .kind = ConnectorKind::acp,
        .displayName = "Agent",
        .defaultEnabled = true,
        .reportsWhenUnavailable = false,
        .presence = {},
        .watched = {},
        .locate = {},
        .resume = {},
        .resumesAtComputer = false,
        .slot = [databases = std::move(databases)] { return acpHubSlot(databases); },
        .shutdownOrder = 5,
        .capabilities = {.autoApprove = false, .images = true, .deletesDesktopSessions = false},
    };
}

}  // namespace wendro
