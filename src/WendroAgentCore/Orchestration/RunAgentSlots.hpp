#pragma once

// The agents that run one command line per phone turn (Pi, Hermes) in the orchestration: their
// connectors on the host's parts, the session sources their observers poll, and their message
// readers.

#include "WendroAgentCore/Orchestration/AgentSlot.hpp"

#include <memory>

namespace wendro {

AgentSlot piSlot();
std::shared_ptr<MessageReader> piMessageReader(const HostParts& parts);
AgentSlot hermesSlot();
std::shared_ptr<MessageReader> hermesMessageReader(const HostParts& parts);

}  // namespace wendro
