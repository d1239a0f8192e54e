#pragma once

// The connectors this program is built with, and the connector rows the daemon shows for them.
// A connector's own work fills its slot in builtInConnectorSlots() (BuiltInConnectors.cpp).

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorRegistry.hpp"
#include "WendroConnectors/Acp/BuiltInAgentPresence.hpp"

#include <vector>

namespace wendro {

ConnectorSlots builtInConnectorSlots();

// The six built-in descriptors; an agent whose connector this build lacks may be found, but its
// row never says that tasks can start on it.
std::vector<ConnectorDescriptor> connectorDescriptors(const ConnectorSlots& slots, const BuiltInAgentSuppliers& suppliers);

}  // namespace wendro
