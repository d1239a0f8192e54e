#include "WendroAgentCore/Host/AgentHost.hpp"

#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

namespace wendro {

std::shared_ptr<AgentHost> AgentHost::make(Parts parts) {
    auto host = std::shared_ptr<AgentHost>(new AgentHost(std::move(parts)));
    host->parts_.context->phoneCommands = host;
    return host;
}

AgentHost::AgentHost(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.context || !parts_.lifecycle || !parts_.relayLink || !parts_.phones || !parts_.pairing || !parts_.status ||
        !parts_.connectorControl || !parts_.toolsConfiguration)
        throw std::invalid_argument("the agent host needs all its services");
}

AgentHost::~AgentHost() = default;

void AgentHost::connect(std::shared_ptr<CommandHandler> commands, std::shared_ptr<HostOrchestration> orchestration) {
    // A host is always assembled with its orchestration; one without connectors passes the null one.
    if (!orchestration) throw std::invalid_argument("the agent host needs an orchestration");
    if (!commands) throw std::invalid_argument("the agent host needs a command handler");
    if (parts_.context->orchestration) throw std::logic_error("the agent host is connected already");
    commands_ = std::move(commands);
    parts_.context->orchestration = std::move(orchestration);
    parts_.context->orchestration->attach(shared_from_this());
}

std::vector<ChangeSignal*> AgentHost::changeSignals() const {
    return {&parts_.lifecycle->changes(), &parts_.relayLink->changes(), &parts_.phones->changes(),
            &parts_.pairing->changes(),   &parts_.status->changes(),    &parts_.connectorControl->changes()};
}

std::function<std::optional<AgentToolsConfiguration>()> AgentHost::toolsConfigurationGetter() const {
    return [box = parts_.toolsConfiguration] { return box->get(); };
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

asio::awaitable<void> AgentHost::start() {
    auto& lifecycle = *parts_.lifecycle;
    auto& context = *parts_.context;
    if (lifecycle.started() || lifecycle.isShuttingDown()) co_return;
    if (!context.orchestration) throw std::logic_error("the agent host starts only once connected");
    lifecycle.setStarted(true);
    co_await context.orchestration->startServices();
    if (lifecycle.isShuttingDown()) co_return;

    // The credentials file is read off the main context.
    CredentialLoad load;
    if (context.blockingPool) {
        auto job = [store = context.credentials] { return store->load(); };
        load = co_await context.blockingPool->run(std::move(job));
        co_await asio::post(context.executor, asio::use_awaitable);
    } else {
        load = context.credentials->load();
    }
    co_await applyCredentialLoad(std::move(load));
}

asio::awaitable<void> AgentHost::applyCredentialLoad(CredentialLoad load) {
    auto& lifecycle = *parts_.lifecycle;
    auto& context = *parts_.context;
    if (lifecycle.isShuttingDown()) co_return;
    if (const auto* failed = std::get_if<CredentialLoad::Failed>(&load.value)) {
        // The stored pairing is kept untouched; the host waits for the cause to be fixed.
        lifecycle.setLastError("无法读取已有配对凭据（" + failed->message + "），现有配对未被修改。修好权限后重启 wendro。");
        lifecycle.setStarted(false);
        co_return;
    }
    if (std::holds_alternative<CredentialLoad::ProtocolUpgraded>(load.value)) {
        lifecycle.setLastError(std::string("协议已升级，请重新配对"));
        lifecycle.setReady(true);
        co_return;
    }
    const auto* loaded = std::get_if<RelayCredentials>(&load.value);
    if (!loaded) {
        lifecycle.setReady(true);
        co_return;
    }
    const RelayCredentials credentials = *loaded;
    if (context.store) context.store->updateAgentId(credentials.agentId);
    if (lifecycle.isShuttingDown()) co_return;
    parts_.relayLink->setCredentials(credentials);
    co_await context.orchestration->updatePermissionInspector();
    co_await context.orchestration->updateRemoteControlHooks();
    // A pairing or a revocation that came meanwhile decides on its own road.
    if (lifecycle.isShuttingDown() || parts_.relayLink->credentials() != credentials) co_return;
    parts_.relayLink->startRelay(credentials);
    parts_.phones->restartPolling();
    context.orchestration->reconcileConnectors();
    lifecycle.setReady(true);
}

asio::awaitable<void> AgentHost::shutdown() {
    auto& lifecycle = *parts_.lifecycle;
    auto& context = *parts_.context;
    auto& relayLink = *parts_.relayLink;
    // A second call returns at once rather than running the steps again: the daemon calls this
    // once, the connectors' and services' last stops are not made to run twice (nor beside the
    // first run, which may still be inside them), and after the first nothing is left to stop,
    // since the flag keeps anything from starting again.
    if (lifecycle.isShuttingDown()) co_return;
    lifecycle.beginShutdown();
    // Commands that have not started get their answer while the session still carries it.
    relayLink.quitSession();
    co_await context.orchestration->updatePermissionInspector();
    co_await context.orchestration->updateRemoteControlHooks();
    lifecycle.setReady(false);
    parts_.pairing->cancel();
    relayLink.bumpGeneration();
    // Connectors stop in order; the store's pending saves are written right after them.
    co_await context.orchestration->stopServices();
    parts_.phones->cancelPolling();
    auto session = relayLink.session();
    relayLink.setSession(nullptr);
    if (session) co_await session->stop();
    if (context.store) context.store->flushPendingSaves();
}

// ---------------------------------------------------------------------------------------------
// The phone's commands

asio::awaitable<CommandResult> AgentHost::handleCommand(Command command) {
    const bool setsConnector = command.kind() == Command::Kind::setConnectorEnabled;
    auto& switches = parts_.connectorControl->switches();
    const auto before = switches.choices();
    CommandResult result = co_await commands_->handleCommand(std::move(command));
    if (setsConnector && result.ok) {
        // The phone hears ok, and sees the switch, only once the choice is saved: a crash right
        // after it keeps it.
        auto failure = co_await switches.persistPhoneSwitch(before);
        if (failure) {
            result.ok = false;
            result.error = *failure;
        }
        spawnTask(parts_.context->executor, "host.persistConnectors", persistConnectorsAfterCommand(weak_from_this()));
    }
    co_return result;
}

asio::awaitable<void> AgentHost::persistConnectorsAfterCommand(std::weak_ptr<AgentHost> weakHost) {
    auto host = weakHost.lock();
    if (!host) co_return;
    co_await host->parts_.context->orchestration->refreshSessionLists();
    co_await host->parts_.status->refresh();
    host->parts_.context->orchestration->reconcileConnectors();
}

asio::awaitable<ArtifactUploadResponse> AgentHost::uploadPermissionScreenshot(RelayCredentials credentials, std::string name,
                                                                              Bytes data) {
    UncachedURLSession::Configuration configuration;
    configuration.resourceTimeout = std::chrono::seconds(3);
    configuration.connectTimeout = std::chrono::seconds(3);
    // One session per upload, finished before returning either way.
    auto session = std::make_unique<UncachedURLSession>(configuration);
    RelayAPI api(credentials.relayURL, *session);
    co_return co_await api.uploadArtifact(std::move(data), std::move(name), credentials);
}

}  // namespace wendro
