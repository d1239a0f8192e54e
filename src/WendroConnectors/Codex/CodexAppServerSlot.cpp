#include "WendroConnectors/Codex/CodexAppServerSlot.hpp"

#include "WendroConnectorKit/AgentContract/AgentSettingKeys.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Codex/CodexAppServer.hpp"
#include "WendroConnectors/Codex/CodexBridgeClient.hpp"
#include "WendroConnectors/Codex/CodexBridgeHandover.hpp"
#include "WendroConnectors/Codex/CodexConnector.hpp"
#include "WendroConnectors/Codex/CodexMessageReader.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"
#include "WendroConnectors/Codex/CodexSubprocess.hpp"
#include "WendroConnectors/Codex/CodexThreadReader.hpp"

#include <filesystem>

namespace wendro {

namespace {

// The Codex connector as the orchestration drives it.
class CodexConnectorConnection final : public AgentConnection, public CodexDesktopHandoff {
public:
    explicit CodexConnectorConnection(std::shared_ptr<CodexConnector> connector) : connector_(std::move(connector)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<void> start() override { co_await connector_->start(); }
    asio::awaitable<void> stop() override { co_await connector_->stop(); }
    asio::awaitable<bool> requestDesktopHandoff() override { co_return co_await connector_->requestDesktopHandoff(); }

private:
    std::shared_ptr<CodexConnector> connector_;
};

// `codex app-server` with the host's Codex home as it is at each launch, so that a changed
// setting reaches the next process. Codex refuses a CODEX_HOME that does not exist, while without
// one it makes ~/.codex itself: a Codex never run before gets no CODEX_HOME for its default home.
class HostCodexLauncher final : public CodexProcessLauncher {
public:
    HostCodexLauncher(CodexSubprocessLauncher base, std::function<std::string()> codexHome, std::string defaultHome)
        : base_(std::move(base)), codexHome_(std::move(codexHome)), defaultHome_(std::move(defaultHome)) {}

    std::shared_ptr<CodexProcessHandle> launch(const asio::any_io_executor& executor) override {
        CodexSubprocessLauncher launcher = base_;
        auto environment = launcher.environment.value_or(PlatformProcess::currentEnvironment());
        const std::string home = codexHome_();
        std::error_code error;
        if (std::filesystem::is_directory(home, error) || !sameFolder(home, defaultHome_)) environment["CODEX_HOME"] = home;
        else environment.erase("CODEX_HOME");
        launcher.environment = std::move(environment);
        return launcher.launch(executor);
    }

private:
    static bool sameFolder(const std::string& a, const std::string& b) {
        return PlatformPath::trimTrailingSlashes(a) == PlatformPath::trimTrailingSlashes(b);
    }

    CodexSubprocessLauncher base_;
    std::function<std::string()> codexHome_;
    std::string defaultHome_;
};

}  // namespace

AgentSlot codexSlotWith(CodexDesktop desktop) {
    AgentSlot slot;
    slot.life = AgentSlot::Life::gated;
    slot.make = [make = desktop.make](const ConnectorParts& parts, ConnectorContext context) {
        return make(parts, std::move(context), std::nullopt, {});
    };
    if (desktop.history) {
        AgentHistory history;
        history.history = desktop.history;
        history.logArea = "codexobserver";
        slot.extensions.push_back(std::make_shared<const AgentHistory>(std::move(history)));
    }
    auto shared = std::make_shared<const CodexDesktop>(std::move(desktop));
    SlotSupervision supervision;
    supervision.make = [shared](SupervisedSlot& supervised, const ConnectorParts& parts) -> std::shared_ptr<SlotSupervisor> {
        return std::make_shared<CodexBridgeHandover>(supervised, shared, CodexPaths::bridgeFolderUnder(parts.dataFolder),
                                                     *parts.clock);
    };
    slot.extensions.push_back(std::make_shared<const SlotSupervision>(std::move(supervision)));
    slot.extensions.push_back(std::move(shared));
    return slot;
}

AgentSlot codexSlot() {
    CodexDesktop desktop;
    desktop.make = [](const ConnectorParts& parts, ConnectorContext, std::optional<CodexBridgeDescriptor> bridge,
                      std::function<void(CodexConnectorStatus)> observer) -> std::shared_ptr<AgentConnection> {
        std::shared_ptr<CodexProcessLauncher> launcher;
        if (bridge) {
            launcher = std::make_shared<CodexBridgeProcessLauncher>(*bridge);
        } else {
            auto base = CodexSubprocessLauncher::appServer(*parts.clock);
            if (!base) return nullptr;
            launcher = std::make_shared<HostCodexLauncher>(std::move(*base), parts.agentHomeFolder(),
                                                           (parts.home / ".codex").string());
        }
        CodexAppServer::Configuration configuration;
        configuration.clientName = "Wendro";
        configuration.clientVersion = AgentIdentity::defaultAppVersion();
        auto server = CodexAppServer::create(parts.executor, std::move(launcher), configuration, *parts.clock);
        auto status = [observer = std::move(observer)](const CodexConnector::Status& s) {
            if (observer) observer(s);
        };
        auto connector = CodexConnector::create(parts.executor, std::move(server), parts.connectorStore, *parts.clock,
                                                std::move(status), parts.tools(), parts.taskContexts, bridge.has_value());
        return std::make_shared<CodexConnectorConnection>(std::move(connector));
    };
    // A bridge runs only as the Codex desktop app's own app-server child, which a Linux process
    // can never recognise (it never learns the bundle identifier of the app that started it), so
    // this host never adopts one, whatever a connection.json in the data folder says.
    desktop.bridgeDescriptor = [] { return std::optional<CodexBridgeDescriptor>(); };
    desktop.desktopBridges = false;
    desktop.history = [](const ConnectorParts& parts) -> SessionSourceProvider {
        auto source = std::make_shared<CodexThreadReaderSource>(parts.agentHomeFolder(),
                                                                [clock = parts.clock] { return clock->now(); });
        return [source]() -> std::shared_ptr<SessionSnapshotSource> { return source; };
    };
    AgentSlot slot = codexSlotWith(std::move(desktop));
    slot.reader = codexMessageReader;
    // Its home is the agent home the host's settings keep.
    using Shows = AgentSettingKeys::Entry::Shows;
    AgentSettingKeys keys;
    keys.entries = {
        {.key = "codexHome", .shows = Shows::agentHome},
        {.key = "codexBinary", .shows = Shows::optionalText, .value = [] { return CodexPaths::findExecutable(); }},
    };
    slot.extensions.push_back(std::make_shared<const AgentSettingKeys>(std::move(keys)));
    return slot;
}

std::shared_ptr<MessageReader> codexMessageReader(const ConnectorParts& parts) {
    return std::make_shared<CodexMessageReader>([home = parts.agentHomeFolder()] { return CodexPaths(home()); },
                                                parts.blockingPool);
}

}  // namespace wendro
