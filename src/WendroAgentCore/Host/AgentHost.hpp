#pragma once

// The daemon's central object: it brings the host up and down and answers the phone's commands.
// Its services hold the state, each with its own change signal: the lifecycle, the relay link,
// the paired phones, the pairing, the status and the connector control. It lives on the main
// context: call every operation there, and await the asynchronous ones from tasks on it.
// Background work holds the host or a service weakly and checks a generation before applying
// a result.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Host/HostConnectorControl.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"
#include "WendroAgentCore/Host/HostLifecycle.hpp"
#include "WendroAgentCore/Host/HostOrchestration.hpp"
#include "WendroAgentCore/Host/HostPairing.hpp"
#include "WendroAgentCore/Host/HostPhones.hpp"
#include "WendroAgentCore/Host/HostRelayLink.hpp"
#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Host/HostStatusView.hpp"
#include "WendroAgentCore/Host/HostStoreAccess.hpp"
#include "WendroAgentCore/Host/OrchestratedHost.hpp"
#include "WendroAgentCore/Relay/CredentialStore.hpp"
#include "WendroAgentCore/Relay/HostRelayAPI.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class BlockingPool;

class AgentHost : public CommandHandler, public OrchestratedHost, public std::enable_shared_from_this<AgentHost> {
public:
    struct Dependencies {
        // The relay REST client for a relay base URL; required.
        std::function<std::shared_ptr<HostRelayAPI>(const URL&)> api;
        // A new relay session for the given setup.
        HostRelaySessionFactory relaySession;
        // Where the credentials are read (off the main context when there is a pool), saved and
        // removed; required (UnconfiguredCredentialStore: none).
        std::shared_ptr<CredentialStore> credentials;
        // The lowest phone protocol this host accepts, told to the relay.
        std::optional<std::string> minClientProtocol = std::string("3.5");
    };

    struct Services {
        std::shared_ptr<HostStoreAccess> store;
        std::shared_ptr<HostSettingsAccess> settings;
        // Runs the opened phone commands (the dispatcher). With the orchestration, given here or
        // through connect() once the services that reach the host exist.
        std::shared_ptr<CommandHandler> commands;
        std::shared_ptr<HostOrchestration> orchestration;  // NullHostOrchestration: none
        Clock* clock = nullptr;                            // required
        // Where the stored credentials are read, off the main context; none: on the caller.
        std::shared_ptr<BlockingPool> blockingPool{};
        // Boxes the connectors read from any thread; none: the host makes its own.
        std::shared_ptr<ToolsConfigurationBox> toolsConfiguration{};
        // The agent home folder the settings name; none: the host makes its own from the settings.
        std::shared_ptr<LockedValue<std::string>> agentHome{};
    };

    // The services over one context, as AgentHostAssembly::makeHost builds them.
    struct Parts {
        std::shared_ptr<HostContext> context;
        std::shared_ptr<HostLifecycle> lifecycle;
        std::shared_ptr<HostRelayLink> relayLink;
        std::shared_ptr<HostPhones> phones;
        std::shared_ptr<HostPairing> pairing;
        std::shared_ptr<HostStatusView> status;
        std::shared_ptr<HostConnectorControl> connectorControl;
        std::shared_ptr<ToolsConfigurationBox> toolsConfiguration;
    };

    // Opens nothing and starts nothing; start() brings the host up. The host is only half built
    // until connect() gives it the command handler and the orchestration.
    static std::shared_ptr<AgentHost> make(Parts parts);
    // The second phase of the start, once, before start(); throws when either is missing.
    void connect(std::shared_ptr<CommandHandler> commands, std::shared_ptr<HostOrchestration> orchestration);

    ~AgentHost() override;
    AgentHost(const AgentHost&) = delete;
    AgentHost& operator=(const AgentHost&) = delete;

    HostLifecycle& lifecycle() const { return *parts_.lifecycle; }
    HostRelayLink& relayLink() const { return *parts_.relayLink; }
    HostPhones& phones() const { return *parts_.phones; }
    HostPairing& pairing() const { return *parts_.pairing; }
    HostStatusView& status() const { return *parts_.status; }
    HostConnectorControl& connectorControl() const { return *parts_.connectorControl; }
    // Every service's change signal, for a listener that hears them all.
    std::vector<ChangeSignal*> changeSignals() const;

    // Read at each agent launch: none until the tool server has started and after it stopped.
    std::function<std::optional<AgentToolsConfiguration>()> toolsConfigurationGetter() const;

    asio::awaitable<void> start();
    asio::awaitable<void> shutdown();
    // The dispatcher's answer; a connector switch it took is saved before the phone hears ok.
    asio::awaitable<CommandResult> handleCommand(Command command) override;

    // Uploads a screenshot of a permission dialog as a relay artifact, through a session of its
    // own with 3-second time-outs; the relay's errors reach the caller.
    static asio::awaitable<ArtifactUploadResponse> uploadPermissionScreenshot(RelayCredentials credentials, std::string name,
                                                                              Bytes data);

    const asio::any_io_executor& executor() const { return parts_.context->executor; }

    // --- what the orchestration asks of the host, answered by its services ---
    asio::awaitable<void> refresh() override { return parts_.status->refresh(); }
    bool isShuttingDown() const override { return parts_.lifecycle->isShuttingDown(); }
    bool isPaired() const override { return parts_.relayLink->isPaired(); }
    std::optional<std::string> keyFingerprint() const override { return parts_.relayLink->keyFingerprint(); }
    const RelayConnectionState& connectionState() const override { return parts_.relayLink->state(); }
    std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)> healthCallback(
        ConnectorKind kind) override {
        return parts_.connectorControl->healthCallback(kind);
    }
    void historyReported(std::string text, std::int64_t pendingCount) override {
        parts_.status->historyReported(std::move(text), pendingCount);
    }

private:
    explicit AgentHost(Parts parts);

    asio::awaitable<void> applyCredentialLoad(CredentialLoad load);
    static asio::awaitable<void> persistConnectorsAfterCommand(std::weak_ptr<AgentHost> weakHost);

    Parts parts_;
    std::shared_ptr<CommandHandler> commands_;
};

}  // namespace wendro
