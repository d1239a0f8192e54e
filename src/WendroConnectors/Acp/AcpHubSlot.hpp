#pragma once

// The ACP slot in the host's orchestration: the hub of every discovered ACP agent, with its discovery (at start-up and after
// each change of the manifest folder), the manifest watcher and the reverse socket.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace wendro {

class AgentSessionDatabase;
class BlockingPool;

// The own session databases of built-in agents that keep one, by agent id; each made for the
// user's home.
using AcpSessionDatabases =
    std::map<std::string,
             std::function<std::shared_ptr<AgentSessionDatabase>(const std::string& home, std::shared_ptr<BlockingPool> pool)>>;

// Its connection is an AgentHub.
AgentSlot acpHubSlot(AcpSessionDatabases databases = {});

}  // namespace wendro
