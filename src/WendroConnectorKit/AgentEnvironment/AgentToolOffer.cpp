#include "WendroConnectorKit/AgentEnvironment/AgentToolOffer.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"

namespace wendro {

AgentToolOffer AgentToolOffer::of(const HostIdentity& host) {
    const bool previews = !host.capabilities || host.capabilities->supportsPreviews();
    // Only the macOS host has a video encoder at hand; the others send a video as it is.
    const bool compresses = host.platform == AgentPlatform(AgentPlatformCase::macos);
    return {previews, compresses};
}

AgentToolOffer AgentToolOffer::thisHost() { return of(HostIdentity::thisComputer()); }

}  // namespace wendro
