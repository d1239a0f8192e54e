#pragma once

// The ACP slot until the hub serves every agent: one agent from the manifests, behind the slot's
// interface.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

namespace wendro {

AcpSlot acpStandInSlot();

}  // namespace wendro
