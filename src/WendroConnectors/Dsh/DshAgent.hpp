#pragma once

// DeepSeek Harness's row in the table of built-in agents.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"

namespace wendro {

BuiltInAgent dshAgent();

}  // namespace wendro
