#pragma once

// The short instruction added to the system prompt of an agent started for a
// phone task: the user is on a phone, share visual results, answer briefly.

#include "WendroConnectorKit/AgentEnvironment/AgentToolOffer.hpp"

#include <string>
#include <string_view>

namespace wendro {

struct AgentToolsInstructions {
    // The MCP variant (tools of the server "wendro") or the command-line variant, naming only
    // what the host offers.
    static std::string text(std::string_view cliPath, bool mcp, const AgentToolOffer& offer);
};

}  // namespace wendro
