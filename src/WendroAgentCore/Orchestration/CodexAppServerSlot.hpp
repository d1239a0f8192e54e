#pragma once

// Codex in the orchestration: its connector over the host's own `codex app-server` child, and
// the readers of Codex's own history.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"

namespace wendro {

AgentSlot codexSlot();
// The transcripts of Codex threads, read from Codex's history database in the host's Codex home.
std::shared_ptr<MessageReader> codexMessageReader(const HostParts& parts);

}  // namespace wendro
