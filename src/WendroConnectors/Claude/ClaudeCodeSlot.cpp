#include "WendroConnectors/Claude/ClaudeCodeSlot.hpp"

#include "WendroConnectorKit/AgentContract/AgentSettingKeys.hpp"
#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/Claude/ClaudeConnector.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Claude/ClaudeHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"
#include "WendroConnectors/Claude/ClaudePresence.hpp"

namespace wendro {

namespace {

class ClaudeCodeConnection final : public AgentConnection, public HookEndpoint {
public:
    explicit ClaudeCodeConnection(std::shared_ptr<ClaudeConnector> connector) : connector_(std::move(connector)) {}

    std::shared_ptr<TaskConnector> taskConnector() override { return connector_; }
    asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) override {
        return connector_->handleHookRequest(std::move(request));
    }
    // The first scan of the sessions on the computer; the connector repeats it by itself.
    asio::awaitable<void> start() override { return connector_->sweepComputerSessions(); }
    // Answers every held request, ends its own processes and its periodic work; returns once
    // they are gone (a claude that ignores SIGTERM is killed after a grace).
    asio::awaitable<void> stop() override { co_await connector_->shutdown(); }

private:
    std::shared_ptr<ClaudeConnector> connector_;
};

// In the default Claude home, calling back into the hook server's support folder.
std::optional<std::string> setHooksInstalled(bool install) {
    const std::string home = ClaudePaths::defaultClaudeHome();
    const std::string support = LocalHookServer::defaultSupportDirectory().string();
    try {
        if (install) ClaudeHookInstaller::install(home, support);
        else ClaudeHookInstaller::uninstall(home, support);
        return std::nullopt;
    } catch (const std::exception& error) {
        logger(LogArea::model)
            .error("claude hooks ", logPublic(install ? "install" : "uninstall"),
                   " failed: ", logPublic(std::string(error.what())));
        return std::string(install ? "安装 Claude hooks 失败：" : "卸载 Claude hooks 失败：") + error.what();
    }
}

bool hooksInstalled() {
    return ClaudeHookInstaller::isInstalled(ClaudePaths::defaultClaudeHome(),
                                            LocalHookServer::defaultSupportDirectory().string());
}

// Claude Code's folders for the user at the command line: CLAUDE_CONFIG_DIR of its environment
// when absolute.
ClaudePaths commandLinePaths(const CommandLineSetup& setup) {
    auto configured = setup.environment.find("CLAUDE_CONFIG_DIR");
    return ClaudePaths(ClaudePaths::claudeHomeFor(
        configured == setup.environment.end() ? std::nullopt : std::optional<std::string>(configured->second), setup.home));
}

bool installAtTheCommandLine(const CommandLineSetup& setup) {
    const ClaudePaths claude = commandLinePaths(setup);
    // Claude Code is not set up for this user.
    if (!PlatformPath::isDirectory(claude.claudeHome)) return false;
    if (ClaudeHookInstaller::isInstalled(claude.claudeHome, setup.dataFolder)) return false;
    try {
        ClaudeHookInstaller::install(claude.claudeHome, setup.dataFolder);
    } catch (const std::exception& error) {
        setup.warning(std::string("Claude Code hooks 没装上：") + error.what());
        return false;
    }
    setup.success("已在 " + claude.settingsFile() + " 装好 Wendro 的 Claude Code hooks（wendro uninstall 会移除）");
    if (!setup.finds("curl")) setup.warning("没找到 curl：Claude Code 的 hooks 要用它把事件报给 Wendro，请先安装 curl");
    return true;
}

void uninstallAtTheCommandLine(const CommandLineSetup& setup) {
    const ClaudePaths claude = commandLinePaths(setup);
    if (!ClaudeHookInstaller::isInstalled(claude.claudeHome, setup.dataFolder)) return;
    try {
        ClaudeHookInstaller::uninstall(claude.claudeHome, setup.dataFolder);
        setup.success("已从 " + claude.settingsFile() + " 移除 Wendro 的 hooks");
    } catch (const std::exception& error) {
        setup.warning(std::string("没能移除 Claude Code hooks：") + error.what());
    }
}

// The phone's settings install the hooks; at the command line it is a command, which can install
// them only once Claude Code has its home.
std::string_view missingAtTheCommandLine(const CommandLineSetup& setup) {
    return PlatformPath::isDirectory(commandLinePaths(setup).claudeHome) ? ClaudePresence::hooksMissingAtTheCommandLine
                                                                         : ClaudePresence::hooksMissingBeforeFirstRun;
}

}  // namespace

AgentSlot claudeCodeSlot() {
    AgentSlot slot;
    slot.life = AgentSlot::Life::gated;
    slot.make = [](const ConnectorParts& parts, ConnectorContext) -> std::shared_ptr<AgentConnection> {
        ClaudeConnector::Dependencies d;
        d.store = parts.connectorStore;
        d.paths = ClaudePaths::standard();
        d.binary = [] { return ClaudePaths::findExecutable(); };
        d.directoryProbe = DirectoryProbe(DirectoryProbe::connectorCheckSeconds, parts.home.string(), *parts.clock);
        d.clock = parts.clock;
        d.tools = parts.tools();
        d.registry = parts.taskContexts;
        d.pool = parts.blockingPool;
        if (!parts.runtimeFolder.empty()) d.mcpConfigDirectory = (parts.runtimeFolder / "mcp").string();
        return std::make_shared<ClaudeCodeConnection>(ClaudeConnector::create(parts.executor, std::move(d)));
    };
    AgentHooks hooks;
    hooks.upgrade = [](const ConnectorParts& parts) {
        return ClaudeHookInstaller::upgradeIfInstalled(ClaudePaths::defaultClaudeHome(), parts.dataFolder.string());
    };
    hooks.setInstalled = setHooksInstalled;
    hooks.installed = hooksInstalled;
    hooks.name = "Claude hooks";
    hooks.server = makeClaudeHookServer;
    hooks.commandLine = {.install = installAtTheCommandLine,
                         .uninstall = uninstallAtTheCommandLine,
                         .missingSummary = ClaudePresence::hooksMissing,
                         .missingHere = missingAtTheCommandLine};
    slot.extensions.push_back(std::make_shared<const AgentHooks>(std::move(hooks)));
    // What the host's admin settings show of it.
    using Shows = AgentSettingKeys::Entry::Shows;
    AgentSettingKeys keys;
    keys.entries = {
        {.key = "claudeBinary", .shows = Shows::optionalText, .value = [] { return ClaudePaths::findExecutable(); }},
        {.key = "claudeHooksInstalled", .shows = Shows::hooksInstalled},
        {.key = "claudeSettingsFile",
         .shows = Shows::text,
         .value = [] { return std::optional<std::string>(ClaudePaths::standard().settingsFile()); }},
    };
    slot.extensions.push_back(std::make_shared<const AgentSettingKeys>(std::move(keys)));
    slot.reader = claudeMessageReader;
    return slot;
}

std::shared_ptr<MessageReader> claudeMessageReader(const ConnectorParts& parts) {
    return std::make_shared<ClaudeMessageReader>([] { return ClaudePaths::standard(); }, parts.blockingPool);
}

}  // namespace wendro
