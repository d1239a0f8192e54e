#pragma once

// Hermes in the host's orchestration: its connector on the parts the host offers (one command line
// per phone turn), the session source its observer polls, and its message reader.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

#include <memory>

namespace wendro {

AgentSlot hermesSlot();
std::shared_ptr<MessageReader> hermesMessageReader(const ConnectorParts& parts);

}  // namespace wendro
