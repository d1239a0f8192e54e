#pragma once
// What the daemon builds its agent host from.

#include "WendroAgentCore/Host/AgentSettings.hpp"
#include "WendroAgentCore/Host/KeyValueStore.hpp"
#include "WendroHostKit/Daemon/Daemon.hpp"
#include "WendroHostKit/Daemon/FileCredentialStore.hpp"

#include <memory>
#include <string>

namespace wendro {

class BlockingPool;
class CommandDispatcher;
class HostOrchestration;
class TaskStore;

struct Daemon::Assembly {
    std::string home;
    std::string dataDirectory;  // the host data folder of every role
    std::shared_ptr<JSONFileKeyValueStore> settingsStore;
    std::shared_ptr<AgentSettings> settings;
    std::shared_ptr<FileCredentialStore> credentials;
    std::shared_ptr<TaskStore> taskStore;
    std::shared_ptr<CommandDispatcher> dispatcher;
    std::shared_ptr<HostOrchestration> orchestration;
    std::shared_ptr<BlockingPool> blockingPool;  // file look-ups off the main context
};

}  // namespace wendro
