#include "WendroHostKit/Daemon/DaemonAssembly.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/TLSTrustRoots.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/MainContext.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"
#include "WendroAgentCore/Orchestration/ConnectorOrchestration.hpp"
#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"
#include "WendroAgentCore/Relay/RelayAnswerStore.hpp"
#include "WendroAgentCore/Relay/RelayClient.hpp"
#include "WendroAgentCore/Relay/RelayEventSealing.hpp"
#include "WendroAgentCore/Terminals/PseudoTerminal.hpp"
#include "WendroHostKit/CLI/HostCLI.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace wendro {

namespace {

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void warnWithoutCABundles(const std::string& relay) {
    if (UnicodeText::asciiLowercased(relay.substr(0, 5)) != "https") return;
    const auto& bundles = TLSTrustRoots::commonCABundlePaths();
    if (std::none_of(bundles.begin(), bundles.end(), isFile)) {
        std::string joined;
        for (const auto& path : bundles) joined += (joined.empty() ? "" : "、") + path;
        Daemon::log().warning("没有找到系统 CA 证书（", logPublic(joined),
                              "），连不上 HTTPS 的 Relay：请先安装 ca-certificates");
    }
}

// The host's way to the relay: its API and its one session.
AgentHost::Dependencies relayDependencies(const asio::any_io_executor& executor, Clock& clock, URLSession& urlSession,
                                          const HostFiles& files) {
    AgentHost::Dependencies dependencies;
    dependencies.api = [session = &urlSession](const URL& base) -> std::shared_ptr<HostRelayAPI> {
        return std::make_shared<HostRelayAPIClient>(base, *session);
    };
    // The relay session runs on the main context, where its commands are handled: a phone's
    // command and its result cross no thread on their way.
    auto relayTransport = std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::relay().on(executor));
    // The host hands each session its own subscription to the task store's events. Accepted phone
    // commands stay on record across restarts, so a relay cannot replay one.
    auto ledger = std::make_shared<RelayCommandLedger>(files.relayCommands, files.formerRelayCommands);
    // The answers the relay is not known to have read, given again as they were.
    auto unreadAnswers = std::make_shared<RelayAnswerStore>(files.relayAnswers);
    RelayClient::Options relayOptions;
    relayOptions.clock = &clock;
    // A big task list is sealed off the main context, where the terminals echo.
    relayOptions.sealing = std::make_shared<RelayEventSealing>();
    dependencies.relaySession = RelayClient::factory(executor, relayTransport, {}, relayOptions, std::move(ledger),
                                                     std::move(unreadAnswers));
    return dependencies;
}

}  // namespace

void Daemon::makeHost() {
    assembly_ = std::make_unique<Assembly>();
    auto& a = *assembly_;
    a.home = PlatformPath::homeDirectory();
    // The data folder follows the process environment, as for every other role: `--env` moves
    // only the config folder.
    a.dataDirectory = LocalHookServer::defaultSupportDirectory().string();
    a.settingsStore = std::make_shared<JSONFileKeyValueStore>(paths_.settingsFile());
    a.settings = std::make_shared<AgentSettings>(a.settingsStore, a.home);
    if (auto relay = relayOverride(environment_)) {
        a.settings->setRelayURLString(*relay);
        a.settings->setPersistsRelayURL(false);
    }
    a.credentials = std::make_shared<FileCredentialStore>(paths_.credentialsFile());

    warnWithoutCABundles(a.settings->relayURLString());

    // The daemon's one clock and one URL session, handed to everything built here.
    Clock& clock = systemClock();
    URLSession& urlSession = UncachedURLSession::shared();
    const HostFiles files = HostFiles::standard(a.dataDirectory, a.home);
    AgentHost::Dependencies dependencies = relayDependencies(main_->executor(), clock, urlSession, files);
    dependencies.credentials = a.credentials;

    // The agent home box is the one the presence probe reads and the one the host keeps current.
    auto agentHome = std::make_shared<LockedValue<std::string>>();
    ConnectorSlots slots = builtInConnectorSlots();
    AgentPresence::Context presence;
    for (const BuiltInAgent& agent : builtInAgents())
        if (agent.readsAgentHome) presence.homes[agent.kind] = [agentHome] { return agentHome->get(); };

    AgentHostAssembly::Options options;
    options.files = files;
    options.files.runtimeFolder = paths_.runtimeDirectory;
    options.artifactServices = true;
    options.descriptors = connectorDescriptors(slots, presence);
    options.capabilities = agentCapabilities();
    options.agentNames = agentNotificationNames();
    slots.presence = [descriptors = options.descriptors] {
        std::vector<ConnectorProbe> answers;
        for (const auto& descriptor : descriptors) answers.push_back(descriptor.probe ? descriptor.probe() : ConnectorProbe{});
        return answers;
    };
    slots.presenceWatched = [presence] { return presenceWatchedPaths(presence); };
    options.connectorRestart = std::any_of(builtInAgents().begin(), builtInAgents().end(),
                                           [&slots](const BuiltInAgent& agent) { return slots.has(agent.kind); });
    options.worktrees = true;
    options.terminalFactory = PseudoTerminals::defaultFactory();
    options.workspace = true;
    options.toolsCLIPath = HostCLI::executablePath();
    options.localWebSocketTransport = [] {
        return std::make_shared<EventLoopWebSocketTransport>(EventLoopWebSocketTransport::agentServers());
    };
    // Preview tunnels too, where the workspace's requests and terminals are handled: a keystroke
    // and its echo cross no thread but the terminal's own.
    options.previewTunnelTransport = [executor = main_->executor()]() -> std::shared_ptr<PreviewTunnelTransport> {
        return std::make_shared<EventLoopPreviewTunnelTransport>(EventLoopWebSocketTransport::previewTunnel().on(executor));
    };
    options.agentHome = agentHome;
    options.orchestration = [slots = std::move(slots)](const HostParts& parts) -> std::shared_ptr<HostOrchestration> {
        return ConnectorOrchestration::make(parts, slots);
    };

    auto built = AgentHostAssembly::build(main_->executor(), clock, urlSession, a.settings, std::move(dependencies),
                                          std::move(options));
    a.taskStore = built.store;
    a.dispatcher = built.dispatcher;
    a.orchestration = built.orchestration;
    a.blockingPool = built.parts.blockingPool;
    host_ = built.host;
}

}  // namespace wendro
