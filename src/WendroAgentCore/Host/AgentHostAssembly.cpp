#include "WendroAgentCore/Host/AgentHostAssembly.hpp"

#include "WendroAgentCore/Host/HostConnectorRestarter.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/Dispatch/DirectoryProbe.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreDispatcherStore.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include <cstdlib>

namespace wendro {

namespace {

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

asio::awaitable<CommandResult> dispatchThrough(std::shared_ptr<CommandDispatcher> dispatcher, Command command) {
    co_return co_await dispatcher->dispatch(std::move(command));
}

}  // namespace

AgentHostAssembly::Files AgentHostAssembly::Files::inDataFolder(const std::filesystem::path& dataFolder) {
    return Files{dataFolder / "artifacts.json", dataFolder / "phone-tasks.json", dataFolder / "auto-approve.json",
                 dataFolder / "hidden-tasks.json", dataFolder / "worktrees.json"};
}

AgentHostAssembly AgentHostAssembly::build(const asio::any_io_executor& executor, Clock& clock,
                                           std::shared_ptr<HostSettingsAccess> settings,
                                           std::function<CredentialLoad()> credentialLoader,
                                           AgentHost::Dependencies dependencies, Files files,
                                           std::shared_ptr<HostOrchestration> orchestration,
                                           std::vector<ConnectorDescriptor> descriptors) {
    const std::string home = homeFolder();
    auto registry = std::make_shared<ConnectorRegistry>(std::move(descriptors), settings->connectorStates(),
                                                        settings->acpEnabledOverrides());
    auto probe = std::make_shared<DirectoryProbe>(2.0, home, clock);

    TaskStore::Configuration configuration;
    // The program's own version reaches the phone and the agents, never a placeholder.
    configuration.identity = AgentIdentity("", AgentIdentity::defaultName(), AgentIdentity::defaultAppVersion());
    configuration.host = HostIdentity::linux();
    configuration.connectors = registry;
    configuration.files = TaskStore::Files{files.artifacts, files.phoneTasks, files.autoApprove, files.hiddenTasks};
    configuration.supportsWorktrees = true;
    configuration.supportsWorkspace = false;  // no preview tunnel transport yet
    configuration.supportsConnectorRestart = true;
    configuration.supportsProjectParent = true;
    configuration.outsideProjects.homeDirectory = home;
    configuration.outsideProjects.projectsRoot = settings->projectsRootPath();
    configuration.worktrees = WorktreeResolver::load(files.worktrees, [&clock] { return clock.now(); });
    configuration.directoryProbe = [probe](std::string folder) { return probe->diagnose(std::move(folder)); };
    auto store = TaskStore::make(executor, clock, std::move(configuration));

    auto reference = std::make_shared<WeakHostRef>();
    reference->executor = executor;
    CommandDispatcher::Services services;
    services.restarter = std::make_shared<HostConnectorRestarter>(reference);
    CommandDispatcher::Options options;
    options.directoryProbe = *probe;
    options.clock = &clock;
    auto dispatcher = CommandDispatcher::create(executor, std::make_shared<TaskStoreDispatcherStore>(store), {}, {},
                                                std::move(services), std::move(options));

    AgentHost::Services hostServices;
    hostServices.store = std::make_shared<TaskStoreAccess>(store);
    hostServices.settings = std::move(settings);
    hostServices.dispatch = [dispatcher](Command command) { return dispatchThrough(dispatcher, std::move(command)); };
    hostServices.orchestration = std::move(orchestration);
    hostServices.clock = &clock;
    auto host = AgentHost::make(executor, std::move(credentialLoader), std::move(dependencies), std::move(hostServices),
                                reference);
    return AgentHostAssembly{std::move(host), std::move(store), std::move(dispatcher)};
}

}  // namespace wendro
