#pragma once

// Codex in the orchestration: its connector over the host's own `codex app-server` child.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

namespace wendro {

CodexSlot codexSlot();

}  // namespace wendro
