#pragma once

// Codex's row in the table of built-in agents.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"

namespace wendro {

BuiltInAgent codexAgent();

}  // namespace wendro
