#pragma once

// How a Codex app-server launch reaches the host's tool service: configuration overrides.

#include "WendroConnectorKit/Platform/JSONValue.hpp"

namespace wendro {

struct AgentToolsInjection;

// Eight dotted Codex configuration members.
JSONValue codexConfigOverrides(const AgentToolsInjection& injection);

}  // namespace wendro
