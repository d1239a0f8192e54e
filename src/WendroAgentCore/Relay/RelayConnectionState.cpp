#include "WendroAgentCore/Relay/RelayConnectionState.hpp"

namespace wendro {

std::string_view RelayConnectionState::description() const {
    switch (value) {
    case Case::incompatible:
        return incompatibility == ProtocolIncompatibility::appOutdated ? "incompatible(appOutdated)"
                                                                       : "incompatible(relayOutdated)";
    case Case::disconnected: return "disconnected";
    case Case::connecting: return "connecting";
    case Case::connected: return "connected";
    case Case::awaitingClaim: return "awaitingClaim";
    case Case::replaced: return "replaced";
    case Case::revoked: return "revoked";
    }
    return "disconnected";
}

}  // namespace wendro
