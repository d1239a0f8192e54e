#pragma once

// OpenClaw in the orchestration: the connector to the local gateway on the host's parts, and its
// message reader, which uses the connector's connection while it has one.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

#include <memory>

namespace wendro {

// Its reader shares the connector the slot makes.
AgentSlot openClawGatewaySlot();

}  // namespace wendro
