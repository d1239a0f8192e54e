#pragma once

// Builds an agent host with its task store, command dispatcher and connector restarter, wired
// as the daemon runs them. Services of later parts (connectors, workspace, previews, uploads)
// join through the orchestration; construction opens nothing and starts nothing.

#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/TaskStoreAccess.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace wendro {

struct AgentHostAssembly {
    struct Files {
        std::optional<std::filesystem::path> artifacts;
        std::optional<std::filesystem::path> phoneTasks;
        std::optional<std::filesystem::path> autoApprove;
        std::optional<std::filesystem::path> hiddenTasks;
        std::optional<std::filesystem::path> worktrees;
        // The host files of a data folder.
        static Files inDataFolder(const std::filesystem::path& dataFolder);
    };

    std::shared_ptr<AgentHost> host;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<CommandDispatcher> dispatcher;

    static AgentHostAssembly build(const asio::any_io_executor& executor, Clock& clock,
                                   std::shared_ptr<HostSettingsAccess> settings,
                                   std::function<CredentialLoad()> credentialLoader, AgentHost::Dependencies dependencies,
                                   Files files, std::shared_ptr<HostOrchestration> orchestration = nullptr,
                                   std::vector<ConnectorDescriptor> descriptors = ConnectorDescriptor::placeholders());
};

}  // namespace wendro
