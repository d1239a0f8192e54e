#pragma once

// Claude Code's row in the table of built-in agents.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"

namespace wendro {

BuiltInAgent claudeAgent();

}  // namespace wendro
