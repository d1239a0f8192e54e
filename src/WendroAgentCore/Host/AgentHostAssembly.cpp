#include "WendroAgentCore/Host/AgentHostAssembly.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/SerialGate.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreDispatcherStore.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"
#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"
#include "WendroAgentCore/Artifacts/FileFetchService.hpp"
#include "WendroAgentCore/Artifacts/MessageAttachmentUploader.hpp"
#include "WendroAgentCore/Artifacts/RelayUploader.hpp"
#include "WendroAgentCore/Host/HostConnectorRestarter.hpp"
#include "WendroAgentCore/Host/TaskStoreAccess.hpp"
#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Previews/PreviewTunnel.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"
#include "WendroAgentCore/Worktrees/WorkingChangesService.hpp"
#include "WendroAgentCore/Worktrees/WorktreeManager.hpp"

#include <boost/asio/post.hpp>

#include <stdexcept>

namespace wendro {

namespace {

// How long the check of a task's folder may take before it counts as unreachable, in seconds.
constexpr double directoryProbeTimeout = 2.0;
// The relay's preview REST calls.
constexpr std::chrono::seconds previewAPITimeout{15};
// Previews shared at once, the workspace's own not counted.
constexpr std::size_t maxActivePreviews = 5;
// A preview tunnel's ping and reconnection back-off, in seconds.
constexpr PreviewTunnel::Configuration previewTunnelConfiguration{.pingInterval = 30, .initialBackoff = 1, .maxBackoff = 60};
// How long a preview waits for its tunnel to connect, in seconds.
constexpr double previewConnectWaitTimeout = 5;
// Random bytes of a change review's id.
constexpr std::size_t changeReviewIdBytes = 16;

// One video at a time is prepared, released also when the preparation fails.
asio::awaitable<VideoPreparer::Prepared> prepareBehindGate(std::shared_ptr<SerialGate> gate,
                                                           ArtifactService::PrepareVideo prepare, std::filesystem::path file,
                                                           std::int64_t limit) {
    co_await gate->acquire();
    std::exception_ptr failure;
    VideoPreparer::Prepared prepared;
    try {
        prepared = co_await prepare(std::move(file), limit);
    } catch (...) {
        failure = std::current_exception();
    }
    gate->release();
    if (failure) std::rethrow_exception(failure);
    co_return prepared;
}

void requireParts(const std::shared_ptr<HostSettingsAccess>& settings, const AgentHost::Dependencies& dependencies,
                  const AgentHostAssembly::Options& options) {
    if (!settings) throw std::invalid_argument("the host assembly needs the settings");
    if (!dependencies.credentials) throw std::invalid_argument("the host assembly needs a credential store");
    if (!options.orchestration) throw std::invalid_argument("the host assembly needs an orchestration factory");
}

// What the phone is told the host offers: a feature only when the service behind it is here.
HostIdentity advertisedHost(const AgentHostAssembly::Options& options) {
    const bool fetchFile = options.services.files != nullptr || (options.artifactServices && options.files.fileFetchIndex);
    const bool fetchChanges = options.services.changes != nullptr || options.worktrees;
    HostIdentity host = options.host;
    auto capabilities = host.capabilities.value_or(HostCapabilities{});
    if (!fetchFile) capabilities.fetchFile = false;
    if (!fetchChanges) capabilities.fetchChanges = false;
    host.capabilities = capabilities;
    return host;
}

TaskStore::Configuration storeConfiguration(const AgentHostAssembly::Options& options, const HostSettingsAccess& settings,
                                            std::shared_ptr<ConnectorRegistry> registry, const DirectoryProbe& probe,
                                            Clock& clock) {
    const auto& files = options.files;
    TaskStore::Configuration configuration;
    // The program's own version reaches the phone and the agents, never a placeholder.
    configuration.identity = AgentIdentity("", AgentIdentity::defaultName(), AgentIdentity::defaultAppVersion());
    configuration.host = advertisedHost(options);
    configuration.connectors = std::move(registry);
    configuration.agentNames = options.agentNames;
    configuration.files = TaskStore::Files{files.artifacts, files.phoneTasks, files.autoApprove, files.hiddenTasks};
    configuration.supportsWorktrees = options.services.worktrees != nullptr || options.worktrees;
    // The workspace channel travels through a preview tunnel.
    configuration.supportsWorkspace = options.workspace && options.previewTunnelTransport;
    configuration.supportsConnectorRestart = options.connectorRestart;
    configuration.supportsProjectParent = true;
    configuration.outsideProjects.homeDirectory = files.home.string();
    configuration.outsideProjects.projectsRoot = settings.projectsRootPath();
    configuration.worktrees = WorktreeResolver::load(files.worktrees, [&clock] { return clock.now(); });
    configuration.directoryProbe = [probe](std::string folder) { return probe.diagnose(std::move(folder)); };
    return configuration;
}

// The pieces of phase one: what the host reads from any thread and the store under it.
struct CoreParts {
    std::shared_ptr<ConnectorRegistry> registry;
    std::shared_ptr<BlockingPool> pool;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolsConfigurationBox> toolsConfiguration;
    std::shared_ptr<LockedValue<std::string>> agentHome;
};

// Probes may block: they first run on the pool when the host starts.
CoreParts buildCore(const asio::any_io_executor& executor, Clock& clock, const HostSettingsAccess& settings,
                    AgentHostAssembly::Options& options, const DirectoryProbe& probe) {
    CoreParts core;
    core.registry = std::make_shared<ConnectorRegistry>(std::move(options.descriptors), settings.connectorStates(),
                                                        settings.acpEnabledOverrides(), ConnectorRegistry::Probing::later);
    core.pool = std::make_shared<BlockingPool>(options.blockingThreads);
    core.store = TaskStore::make(executor, clock, storeConfiguration(options, settings, core.registry, probe, clock));
    core.toolsConfiguration = std::make_shared<ToolsConfigurationBox>();
    core.agentHome = options.agentHome ? options.agentHome : std::make_shared<LockedValue<std::string>>(std::string());
    core.agentHome->set(PlatformPath::expandingTilde(settings.agentHomePath(), options.files.home.string()));
    return core;
}

std::shared_ptr<AgentHost> buildHost(const asio::any_io_executor& executor, Clock& clock,
                                     std::shared_ptr<HostSettingsAccess> settings, AgentHost::Dependencies dependencies,
                                     const CoreParts& core) {
    AgentHost::Services hostServices;
    hostServices.store = std::make_shared<TaskStoreAccess>(core.store);
    hostServices.settings = std::move(settings);
    hostServices.clock = &clock;
    hostServices.blockingPool = core.pool;
    hostServices.toolsConfiguration = core.toolsConfiguration;
    hostServices.agentHome = core.agentHome;
    return AgentHostAssembly::makeHost(executor, std::move(dependencies), std::move(hostServices));
}

// What the services of phase two reach the relay through: the host's current credentials.
struct RelayAccess {
    RelayCredentialsProvider credentials;
    std::function<std::shared_ptr<RelayAPI>(const URL&)> api;
};

// The file fetch service, the message attachment uploader and the attachment inbox, each where
// the files give its location and the caller did not bring its own. Answers the inbox, which the
// orchestration cleans up from start-up on.
std::shared_ptr<AttachmentInbox> addArtifactServices(AgentHostAssembly::Options& options, Clock& clock, URLSession& urlSession,
                                                     const std::shared_ptr<BlockingPool>& pool, const RelayAccess& relay) {
    const auto& files = options.files;
    auto uploader = RelayUploader::make(relay.credentials, relay.api);
    auto now = [&clock] { return clock.now(); };
    if (files.fileFetchIndex && !options.services.files) {
        auto gate = std::make_shared<SerialGate>();
        auto prepare = ArtifactService::defaultPrepareVideo(pool);
        FileFetchService::Dependencies fetch;
        fetch.indexURL = *files.fileFetchIndex;
        fetch.uploader = uploader;
        fetch.prepareVideo = [gate, prepare](std::filesystem::path file, std::int64_t limit) {
            return prepareBehindGate(gate, prepare, std::move(file), limit);
        };
        fetch.now = now;
        fetch.pool = pool;
        options.services.files = FileFetchService::make(std::move(fetch));
    }
    std::shared_ptr<MessageAttachmentUploader> attachments;
    if (files.attachmentIndex && !options.services.attachments) {
        attachments = MessageAttachmentUploader::make({*files.attachmentIndex, uploader, now, pool});
        options.services.attachments = attachments;
    }
    if (!files.attachmentInbox || options.services.inbox) return nullptr;
    AttachmentInbox::Dependencies received;
    received.root = *files.attachmentInbox;
    received.download = AttachmentInbox::relayDownloader(relay.credentials, urlSession);
    if (attachments) {
        std::weak_ptr<MessageAttachmentUploader> weak = attachments;
        received.registerUploaded = [weak](const Bytes& bytes, const MessageAttachment& attachment, const std::string& agentId,
                                           std::chrono::system_clock::time_point expiry) {
            if (auto strong = weak.lock()) strong->registerUploaded(bytes, attachment, agentId, expiry);
        };
    }
    received.now = now;
    received.pool = pool;
    auto inbox = std::make_shared<AttachmentInbox>(std::move(received));
    options.services.inbox = inbox;
    return inbox;
}

// The connector restarter, task worktrees and change review join the caller's services.
std::shared_ptr<CommandDispatcher> buildDispatcher(const asio::any_io_executor& executor, Clock& clock,
                                                   AgentHostAssembly::Options& options, const std::shared_ptr<AgentHost>& host,
                                                   const std::shared_ptr<TaskStore>& store, const DirectoryProbe& probe,
                                                   const RelayAccess& relay) {
    CommandDispatcher::Services services = std::move(options.services);
    services.restarter = std::make_shared<HostConnectorRestarter>(host->connectorControl());
    if (options.worktrees) {
        services.worktrees = WorktreeManager::make(executor,
                                                   WorktreeManager::Options{.archive = options.files.wendroWorktrees});
        services.changes = WorkingChangesService::make(
            executor, WorkingChangesService::Dependencies{
                          .reader = WorkingChangesReader(WorkingChangesReader::defaultRun(), [&clock] { return clock.now(); }),
                          .uploader = RelayUploader::make(relay.credentials, relay.api),
                          .credentials = relay.credentials,
                          .now = [&clock] { return clock.now(); },
                          .makeId = [] { return RandomID::make(changeReviewIdBytes); }});
    }
    CommandDispatcher::Options dispatchOptions;
    dispatchOptions.directoryProbe = probe;
    dispatchOptions.clock = &clock;
    dispatchOptions.capabilities = std::move(options.capabilities);
    return CommandDispatcher::create(executor, std::make_shared<TaskStoreDispatcherStore>(store), {}, {}, std::move(services),
                                     std::move(dispatchOptions));
}

// Reaches the host weakly.
std::shared_ptr<PermissionInspection> buildPermissions(Clock& clock, const AgentHostAssembly::Options& options,
                                                       std::weak_ptr<AgentHost> weakHost) {
    PermissionInspection::HostView view{.shuttingDown =
                                            [weakHost] {
                                                auto h = weakHost.lock();
                                                return !h || h->lifecycle().isShuttingDown();
                                            },
                                        .credentials = [weakHost]() -> std::optional<RelayCredentials> {
                                            auto h = weakHost.lock();
                                            return h ? h->relayLink().credentials() : std::nullopt;
                                        }};
    PermissionInspection::Upload upload = options.permissionScreenshotUpload;
    if (!upload) upload = &AgentHost::uploadPermissionScreenshot;
    return PermissionInspection::make(clock, options.systemPermissionCapture, std::move(upload), std::move(view));
}

// None without a tunnel transport.
std::shared_ptr<PreviewManager> buildPreviews(const asio::any_io_executor& executor, Clock& clock, URLSession& urlSession,
                                              const AgentHostAssembly::Options& options, const RelayAccess& relay) {
    auto transport = options.previewTunnelTransport ? options.previewTunnelTransport() : nullptr;
    if (!transport) return nullptr;
    PreviewManager::Options shared;
    shared.api = std::make_shared<RelayPreviewAPI>(urlSession, previewAPITimeout);
    shared.credentials = relay.credentials;
    shared.transport = std::move(transport);
    shared.devServers = std::make_shared<DevServerLauncher>(executor, clock);
    shared.clock = &clock;
    shared.maxActive = maxActivePreviews;
    shared.tunnelConfiguration = previewTunnelConfiguration;
    shared.connectWaitTimeout = previewConnectWaitTimeout;
    return PreviewManager::make(executor, std::move(shared));
}

// None without terminals and previews. The host's terminal count follows the registry's.
std::shared_ptr<WorkspaceService> buildWorkspace(const asio::any_io_executor& executor, Clock& clock,
                                                 const AgentHostAssembly::Options& options,
                                                 std::shared_ptr<PreviewManager> previews, std::weak_ptr<AgentHost> weakHost) {
    if (!options.terminalFactory && !previews) return nullptr;
    auto told = [weakHost, executor](std::size_t) {
        asio::post(executor, [weakHost] {
            if (auto h = weakHost.lock()) h->status().refreshTerminalCount();
        });
    };
    return WorkspaceService::make(executor, WorkspaceService::Options{.previews = std::move(previews),
                                                                      .terminalFactory = options.terminalFactory,
                                                                      .home = options.files.home.string(),
                                                                      .clock = &clock,
                                                                      .terminalCountChanged = std::move(told),
                                                                      .replayFloorFile = options.files.workspaceReplayFloor,
                                                                      .uploadJournal = options.files.workspaceUploads});
}

}  // namespace

std::shared_ptr<AgentHost> AgentHostAssembly::makeHost(const asio::any_io_executor& executor,
                                                       AgentHost::Dependencies dependencies, AgentHost::Services services) {
    if (!services.clock) throw std::invalid_argument("the agent host needs a clock");
    if (!dependencies.credentials) throw std::invalid_argument("the agent host needs a credential store");
    if (!dependencies.api) throw std::invalid_argument("the agent host needs a relay REST client");
    auto context = std::make_shared<HostContext>(HostContext{.executor = executor,
                                                             .clock = *services.clock,
                                                             .store = services.store,
                                                             .settings = services.settings,
                                                             .blockingPool = services.blockingPool,
                                                             .api = std::move(dependencies.api),
                                                             .credentials = std::move(dependencies.credentials),
                                                             .orchestration = nullptr,
                                                             .phoneCommands = {}});
    auto agentHome = services.agentHome;
    if (!agentHome) {
        agentHome = std::make_shared<LockedValue<std::string>>();
        if (services.settings) agentHome->set(PlatformPath::expandingTilde(services.settings->agentHomePath()));
    }

    AgentHost::Parts parts;
    parts.context = context;
    parts.lifecycle = std::make_shared<HostLifecycle>();
    parts.relayLink = std::make_shared<HostRelayLink>(
        context, parts.lifecycle,
        HostRelayLink::Relay{std::move(dependencies.relaySession), std::move(dependencies.minClientProtocol)});
    parts.phones = std::make_shared<HostPhones>(context, parts.lifecycle, parts.relayLink);
    parts.pairing = std::make_shared<HostPairing>(context, parts.lifecycle, parts.relayLink, parts.phones);
    parts.relayLink->setRevocationListener(parts.pairing);
    parts.status = std::make_shared<HostStatusView>(context, parts.relayLink);
    parts.connectorControl = std::make_shared<HostConnectorControl>(context, parts.lifecycle, parts.status, agentHome);
    parts.toolsConfiguration = services.toolsConfiguration ? services.toolsConfiguration
                                                           : std::make_shared<ToolsConfigurationBox>();

    auto host = AgentHost::make(std::move(parts));
    if (services.commands || services.orchestration)
        host->connect(std::move(services.commands), std::move(services.orchestration));
    return host;
}

AgentHostAssembly AgentHostAssembly::build(const asio::any_io_executor& executor, Clock& clock, URLSession& urlSession,
                                           std::shared_ptr<HostSettingsAccess> settings, AgentHost::Dependencies dependencies,
                                           Options options) {
    requireParts(settings, dependencies, options);

    // Phase one: the store and what the host reads from any thread, then the host over them.
    DirectoryProbe probe(directoryProbeTimeout, options.files.home.string(), clock);
    CoreParts core = buildCore(executor, clock, *settings, options, probe);
    auto host = buildHost(executor, clock, settings, std::move(dependencies), core);
    const RelayAccess relay{host->relayLink().credentialsProvider(), RelayUploader::sessionAPI(urlSession)};

    // Phase two: the services that reach the host, over the relay of its current credentials.
    std::shared_ptr<AttachmentInbox> inbox;
    if (options.artifactServices) inbox = addArtifactServices(options, clock, urlSession, core.pool, relay);
    auto dispatcher = buildDispatcher(executor, clock, options, host, core.store, probe, relay);
    auto permissions = buildPermissions(clock, options, host);
    auto previews = buildPreviews(executor, clock, urlSession, options, relay);
    auto workspace = buildWorkspace(executor, clock, options, previews, host);

    HostParts parts;
    parts.executor = executor;
    parts.clock = &clock;
    parts.urlSession = &urlSession;
    parts.store = core.store;
    parts.connectorStore = std::make_shared<TaskStoreConnectorStore>(core.store);
    parts.registry = core.registry;
    parts.dispatcher = dispatcher;
    parts.taskContexts = std::make_shared<TaskContextRegistry>();
    parts.blockingPool = core.pool;
    parts.toolsConfiguration = core.toolsConfiguration;
    parts.agentHome = core.agentHome;
    parts.home = options.files.home;
    parts.dataFolder = options.files.dataFolder;
    parts.runtimeFolder = options.files.runtimeFolder;
    parts.settings = std::move(settings);
    parts.files = options.files;
    parts.host = options.host;
    parts.toolsCLIPath = options.toolsCLIPath;
    parts.localWebSocketTransport = options.localWebSocketTransport;
    parts.previewTunnelTransport = options.previewTunnelTransport;
    parts.relayCredentials = relay.credentials;
    parts.terminalFactory = options.terminalFactory;
    parts.inbox = std::move(inbox);
    parts.previews = std::move(previews);
    parts.workspace = std::move(workspace);
    parts.permissions = std::move(permissions);

    auto orchestration = options.orchestration(parts);
    if (!orchestration) throw std::invalid_argument("the orchestration factory built nothing");
    host->connect(dispatcher, orchestration);
    return AgentHostAssembly{std::move(parts), std::move(orchestration), std::move(host), core.store, std::move(dispatcher)};
}

}  // namespace wendro
