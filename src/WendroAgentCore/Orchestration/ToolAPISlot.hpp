#pragma once

// The local tool API of the host: its artifact service and request handler over the host's
// task store, task tokens and relay credentials.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

namespace wendro {

LocalHookServer::Handler toolAPIHandler(const HostParts& parts, ToolAPIHost host);

}  // namespace wendro
