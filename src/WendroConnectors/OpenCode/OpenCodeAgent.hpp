#pragma once

// What OpenCode, one of the ACP agents, brings to their row: its program, where it is installed,
// the command that continues its sessions at the computer, and its own session database.

#include "WendroConnectorKit/AgentContract/BuiltInAgent.hpp"

#include <memory>
#include <string>

namespace wendro {

class AgentSessionDatabase;
class BlockingPool;

struct OpenCodeAgent {
    // Of the ACP agents only OpenCode's sessions can be continued at the computer.
    static void addTo(BuiltInAgent& acpRow);
    // Its session database in the user's home.
    static std::shared_ptr<AgentSessionDatabase> sessionDatabase(const std::string& home, std::shared_ptr<BlockingPool> pool);
};

}  // namespace wendro
