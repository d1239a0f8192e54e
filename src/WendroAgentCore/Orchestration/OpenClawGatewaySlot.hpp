#pragma once

// OpenClaw in the orchestration: the connector to the local gateway on the host's parts, and its
// message reader, which uses the connector's connection while it has one.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

#include <memory>

namespace wendro {

struct OpenClawParts {
    OpenClawSlot slot;
    std::function<std::shared_ptr<MessageReader>(const HostParts&)> reader;
};

// One slot and its reader, sharing the connector the slot makes.
OpenClawParts openClawGatewayParts();

}  // namespace wendro
