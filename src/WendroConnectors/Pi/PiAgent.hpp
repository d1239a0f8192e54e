#pragma once

// Pi's row in the table of built-in agents.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"

namespace wendro {

BuiltInAgent piAgent();

}  // namespace wendro
