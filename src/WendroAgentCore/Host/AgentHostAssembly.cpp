#include "WendroAgentCore/Host/AgentHostAssembly.hpp"

#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"
#include "WendroAgentCore/Artifacts/FileFetchService.hpp"
#include "WendroAgentCore/Artifacts/MessageAttachmentUploader.hpp"
#include "WendroAgentCore/Host/HostConnectorRestarter.hpp"
#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"
#include "WendroAgentCore/Host/TaskStoreAccess.hpp"
#include "WendroAgentCore/Artifacts/RelayUploader.hpp"
#include "WendroAgentCore/Worktrees/WorkingChangesService.hpp"
#include "WendroAgentCore/Worktrees/WorktreeManager.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Dispatch/DirectoryProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/SerialGate.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreDispatcherStore.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"

#include <boost/asio/post.hpp>

#include <stdexcept>

namespace wendro {

namespace {

// One video at a time is prepared, released also when the preparation fails.
asio::awaitable<VideoPreparer::Prepared> prepareBehindGate(std::shared_ptr<SerialGate> gate,
                                                           ArtifactService::PrepareVideo prepare,
                                                           std::filesystem::path file, std::int64_t limit) {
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

}  // namespace

AgentHostAssembly AgentHostAssembly::build(const asio::any_io_executor& executor, Clock& clock, URLSession& urlSession,
                                           std::shared_ptr<HostSettingsAccess> settings,
                                           AgentHost::Dependencies dependencies, Options options) {
    if (!settings) throw std::invalid_argument("the host assembly needs the settings");
    if (!dependencies.credentials) throw std::invalid_argument("the host assembly needs a credential store");
    if (!options.orchestration) throw std::invalid_argument("the host assembly needs an orchestration factory");
    const std::string home = options.files.home.string();
    const auto& files = options.files;

    // Phase one: the store and what the host reads from any thread, then the host over them.
    // Probes may block: they first run on the pool when the host starts.
    auto registry = std::make_shared<ConnectorRegistry>(std::move(options.descriptors), settings->connectorStates(),
                                                        settings->acpEnabledOverrides(), ConnectorRegistry::Probing::later);
    DirectoryProbe probe(2.0, home, clock);
    auto pool = std::make_shared<BlockingPool>(options.blockingThreads);
    // The phone is told of a feature only when the service behind it is here.
    const bool fetchFile = options.services.files != nullptr || (options.artifactServices && files.fileFetchIndex);
    const bool fetchChanges = options.services.changes != nullptr || options.worktrees;
    TaskStore::Configuration configuration;
    // The program's own version reaches the phone and the agents, never a placeholder.
    configuration.identity = AgentIdentity("", AgentIdentity::defaultName(), AgentIdentity::defaultAppVersion());
    configuration.host = options.host;
    auto capabilities = configuration.host.capabilities.value_or(HostCapabilities{});
    if (!fetchFile) capabilities.fetchFile = false;
    if (!fetchChanges) capabilities.fetchChanges = false;
    configuration.host.capabilities = capabilities;
    configuration.connectors = registry;
    configuration.agentNames = options.agentNames;
    configuration.files = TaskStore::Files{files.artifacts, files.phoneTasks, files.autoApprove, files.hiddenTasks};
    configuration.supportsWorktrees = options.services.worktrees != nullptr || options.worktrees;
    // The workspace channel travels through a preview tunnel.
    configuration.supportsWorkspace = options.workspace && options.previewTunnelTransport;
    configuration.supportsConnectorRestart = options.connectorRestart;
    configuration.supportsProjectParent = true;
    configuration.outsideProjects.homeDirectory = home;
    configuration.outsideProjects.projectsRoot = settings->projectsRootPath();
    configuration.worktrees = WorktreeResolver::load(files.worktrees, [&clock] { return clock.now(); });
    configuration.directoryProbe = [probe](std::string folder) { return probe.diagnose(std::move(folder)); };
    auto store = TaskStore::make(executor, clock, std::move(configuration));

    auto toolsConfiguration = std::make_shared<ToolsConfigurationBox>();
    auto codexHome = options.codexHome ? options.codexHome : std::make_shared<LockedValue<std::string>>(std::string());
    codexHome->set(PlatformPath::expandingTilde(settings->codexHomePath(), home));

    AgentHost::Services hostServices;
    hostServices.store = std::make_shared<TaskStoreAccess>(store);
    hostServices.settings = settings;
    hostServices.clock = &clock;
    hostServices.blockingPool = pool;
    hostServices.toolsConfiguration = toolsConfiguration;
    hostServices.codexHome = codexHome;
    auto host = AgentHost::make(executor, std::move(dependencies), std::move(hostServices));
    const auto credentials = host->credentialsProvider();
    const auto relayAPI = RelayUploader::sessionAPI(urlSession);

    // Phase two: the services that reach the host, over the relay of its current credentials.
    std::shared_ptr<AttachmentInbox> inbox;  // cleaned up by the orchestration from start-up on
    if (options.artifactServices) {
        auto uploader = RelayUploader::make(credentials, relayAPI);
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
        if (files.attachmentInbox && !options.services.inbox) {
            AttachmentInbox::Dependencies received;
            received.root = *files.attachmentInbox;
            received.download = AttachmentInbox::relayDownloader(credentials, urlSession);
            if (attachments) {
                std::weak_ptr<MessageAttachmentUploader> weak = attachments;
                received.registerUploaded = [weak](const Bytes& bytes, const MessageAttachment& attachment,
                                                   const std::string& agentId, std::chrono::system_clock::time_point expiry) {
                    if (auto strong = weak.lock()) strong->registerUploaded(bytes, attachment, agentId, expiry);
                };
            }
            received.now = now;
            received.pool = pool;
            auto made = std::make_shared<AttachmentInbox>(std::move(received));
            inbox = made;
            options.services.inbox = std::move(made);
        }
    }

    CommandDispatcher::Services services = std::move(options.services);
    services.restarter = std::make_shared<HostConnectorRestarter>(host);
    if (options.worktrees) {
        services.worktrees = WorktreeManager::make(executor, WorktreeManager::Options{.archive = files.wendroWorktrees});
        services.changes = WorkingChangesService::make(
            executor, WorkingChangesService::Dependencies{
                          .reader = WorkingChangesReader(WorkingChangesReader::defaultRun(), [&clock] { return clock.now(); }),
                          .uploader = RelayUploader::make(credentials, relayAPI),
                          .credentials = credentials,
                          .now = [&clock] { return clock.now(); },
                          .makeId = [] { return RandomID::make(16); }});
    }
    CommandDispatcher::Options dispatchOptions;
    dispatchOptions.directoryProbe = probe;
    dispatchOptions.clock = &clock;
    dispatchOptions.capabilities = std::move(options.capabilities);
    auto dispatcher = CommandDispatcher::create(executor, std::make_shared<TaskStoreDispatcherStore>(store), {}, {},
                                                std::move(services), std::move(dispatchOptions));

    // The permission inspection, the preview tunnels and the workspace over them, all reaching
    // the host weakly.
    std::weak_ptr<AgentHost> weakHost = host;
    PermissionInspection::HostView view{.shuttingDown =
                                            [weakHost] {
                                                auto h = weakHost.lock();
                                                return !h || h->isShuttingDown();
                                            },
                                        .credentials = [weakHost]() -> std::optional<RelayCredentials> {
                                            auto h = weakHost.lock();
                                            return h ? h->credentials() : std::nullopt;
                                        }};
    PermissionInspection::Upload upload = options.permissionScreenshotUpload;
    if (!upload) upload = &AgentHost::uploadPermissionScreenshot;
    auto permissions =
        PermissionInspection::make(clock, options.systemPermissionCapture, std::move(upload), std::move(view));
    std::shared_ptr<PreviewManager> previews;
    if (auto transport = options.previewTunnelTransport ? options.previewTunnelTransport() : nullptr) {
        PreviewManager::Options shared;
        shared.api = std::make_shared<RelayPreviewAPI>(urlSession, std::chrono::seconds(15));
        shared.credentials = credentials;
        shared.transport = std::move(transport);
        shared.devServers = std::make_shared<DevServerLauncher>(executor, clock);
        shared.clock = &clock;
        shared.maxActive = 5;
        shared.tunnelConfiguration = {30, 1, 60};
        shared.connectWaitTimeout = 5;
        previews = PreviewManager::make(executor, std::move(shared));
    }
    std::shared_ptr<WorkspaceService> workspace;
    if (options.terminalFactory || previews) {
        // The host's terminal count follows the registry's.
        auto told = [weakHost, executor](std::size_t) {
            asio::post(executor, [weakHost] {
                if (auto h = weakHost.lock()) h->refreshTerminalCount();
            });
        };
        workspace = WorkspaceService::make(executor, WorkspaceService::Options{.previews = previews,
                                                                              .terminalFactory = options.terminalFactory,
                                                                              .home = home,
                                                                              .clock = &clock,
                                                                              .terminalCountChanged = std::move(told),
                                                                              .replayFloorFile = files.workspaceReplayFloor,
                                                                              .uploadJournal = files.workspaceUploads});
    }

    HostParts parts;
    parts.executor = executor;
    parts.clock = &clock;
    parts.urlSession = &urlSession;
    parts.store = store;
    parts.registry = registry;
    parts.dispatcher = dispatcher;
    parts.taskContexts = std::make_shared<TaskContextRegistry>();
    parts.blockingPool = pool;
    parts.toolsConfiguration = toolsConfiguration;
    parts.codexHome = codexHome;
    parts.settings = std::move(settings);
    parts.files = options.files;
    parts.host = options.host;
    parts.toolsCLIPath = options.toolsCLIPath;
    parts.localWebSocketTransport = options.localWebSocketTransport;
    parts.previewTunnelTransport = options.previewTunnelTransport;
    parts.relayCredentials = credentials;
    parts.terminalFactory = options.terminalFactory;
    parts.inbox = inbox;
    parts.previews = std::move(previews);
    parts.workspace = std::move(workspace);
    parts.permissions = std::move(permissions);

    auto orchestration = options.orchestration(parts);
    if (!orchestration) throw std::invalid_argument("the orchestration factory built nothing");
    host->connect(dispatcher, orchestration);
    return AgentHostAssembly{std::move(parts), std::move(orchestration), std::move(host), std::move(store),
                             std::move(dispatcher)};
}

}  // namespace wendro
