#pragma once

// The daemon's central object: it holds the observable host state, pairs with phones, keeps
// the paired phones, runs the relay session and answers the daemon. It lives on the main
// context: call every operation there, and await the asynchronous ones from tasks on it.
// Background work holds the host weakly and checks a generation before applying a result.

#include "WendroAgentCore/Relay/CredentialStore.hpp"
#include "WendroAgentCore/Host/HostOrchestration.hpp"
#include "WendroAgentCore/Host/HostPairingState.hpp"
#include "WendroAgentCore/Relay/HostRelayAPI.hpp"
#include "WendroAgentCore/Relay/HostRelaySession.hpp"
#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Host/HostStoreAccess.hpp"
#include "WendroAgentCore/Host/ObservationRegistrar.hpp"
#include "WendroAgentCore/Host/PairedDevice.hpp"
#include "WendroAgentCore/Relay/PairingOffer.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"
#include "WendroAgentCore/Relay/TaskActivityTracker.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectorKit/Runtime/LockedValue.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/GenerationCounter.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroProtocol/URL.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class HostConnectorControls;
class HostConnectorSwitches;
class HostConnectorView;
class HostPhones;
class HostRelayLink;
class HostTaskCounts;

// The status output's one line for a connector row.
std::string connectorSummaryText(const ConnectorInfo& row);

class AgentHost : public CommandHandler, public std::enable_shared_from_this<AgentHost> {
public:
    using PairedDevice = wendro::PairedDevice;
    using PairedClient = wendro::PairedClient;
    using PairedPhone = wendro::PairedPhone;
    using PairingStage = wendro::PairingStage;
    enum class ConnectorControl { start, restart, stop };

    static constexpr std::chrono::seconds devicePollInterval{30};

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
        Clock* clock = nullptr;                             // required
        // Where the stored credentials are read, off the main context; none: on the caller.
        std::shared_ptr<BlockingPool> blockingPool{};
        // Boxes the connectors read from any thread; none: the host makes its own.
        std::shared_ptr<ToolsConfigurationBox> toolsConfiguration{};
        // The agent home folder the settings name; none: the host makes its own from the settings.
        std::shared_ptr<LockedValue<std::string>> agentHome{};
    };

    // Opens nothing and starts nothing; start() brings the host up. Without the command handler
    // and the orchestration in `services` the host is only half built: the services that reach
    // it are built over it next, and connect() completes it.
    static std::shared_ptr<AgentHost> make(asio::any_io_executor executor, Dependencies dependencies, Services services);
    // The second phase of the start, once, before start(); throws when either is missing.
    void connect(std::shared_ptr<CommandHandler> commands, std::shared_ptr<HostOrchestration> orchestration);

    // Read at each agent launch: none until the tool server has started and after it stopped.
    std::function<std::optional<AgentToolsConfiguration>()> toolsConfigurationGetter() const;

    ~AgentHost() override;
    AgentHost(const AgentHost&) = delete;
    AgentHost& operator=(const AgentHost&) = delete;

    ObservationRegistrar& registrar() { return registrar_; }

    // --- observable state (reads) ---
    const std::optional<RelayCredentials>& credentials() const { return read("credentials", credentials_); }
    const RelayConnectionState& connectionState() const;
    const std::optional<std::string>& lastError() const { return read("lastError", lastError_); }
    const std::optional<PairingOffer>& pairing() const { return read("pairing", pairingState_.offer()); }
    bool isPairing() const { return read("isPairing", pairingState_.isPairing()); }
    bool isReady() const { return read("isReady", isReady_); }
    bool started() const { return read("started", started_); }
    bool isShuttingDown() const { return read("isShuttingDown", isShuttingDown_); }
    bool hasBeenClaimed() const;
    std::uint64_t pairingGeneration() const { return read("pairingGeneration", pairingState_.generation()); }
    std::uint64_t relayGeneration() const;
    const std::vector<PairedDevice>& devices() const;
    const std::vector<PairedClient>& pairedClients() const;
    const std::optional<std::string>& removingClientId() const;
    const std::shared_ptr<HostRelaySession>& relay() const;
    const std::vector<ConnectorInfo>& connectorInfos() const;
    const std::vector<TaskRecord>& phoneTasks() const;
    const std::vector<TaskRecord>& pendingTasks() const;
    std::int64_t pendingCount() const;
    bool hasConnectorError() const;
    std::uint64_t storeReadSequence() const;
    const TaskActivityTracker& taskTracker() const;
    std::int64_t runningTaskCount() const;
    std::int64_t approvalTaskCount() const;
    std::int64_t inputTaskCount() const;
    std::int64_t completedTaskCount() const;
    std::int64_t failedTaskCount() const;
    const std::set<ConnectorRef>& connectorControlsInProgress() const;
    std::int64_t terminalSessionCount() const { return read("terminalSessionCount", terminalSessionCount_); }
    // The connectors that run under a row of their own kind (each running ACP agent).
    const std::set<ConnectorRef>& runningConnectorRefs() const;
    // The port of the local web host a connector is linked to, by its row.
    const std::map<ConnectorKind, int>& webPorts() const;
    // The status line of the observer of an agent's own history (Codex's).
    const std::string& historyStatus() const { return read("historyStatus", historyStatus_); }
    // The user's agent manifests that the last applied discovery rejected.
    const std::vector<AgentManifestProblem>& manifestProblems() const;

    // --- views ---
    std::string statusText() const;
    // connectorSummaryText of the row, and what the orchestration adds for an enabled, available
    // row (how the program behind it is doing).
    std::string connectorSummary(const ConnectorInfo& row) const;
    bool isPaired() const { return credentials().has_value(); }
    PairingStage pairingStage() const;
    // PairKey.fingerprint of a usable group key.
    std::optional<std::string> keyFingerprint() const;
    // The link the phone reads from the QR code; empty when none can be formed. It carries the
    // group key for joinExisting offers: never log it.
    std::string pairingLink(const PairingOffer& offer) const;
    std::vector<PairedPhone> pairedPhones() const;
    // The credentials' relay, else the settings' relay text trimmed and parsed.
    std::optional<URL> relayURL() const;
    // The text a daemon-facing operation answers while the host is not ready: the start error
    // after a failed credential load; none when the host is ready or still starting.
    std::optional<std::string> notReadyAnswer() const;

    // --- lifecycle ---
    asio::awaitable<void> start();
    asio::awaitable<void> shutdown();
    asio::awaitable<void> refresh();

    // --- pairing ---
    asio::awaitable<void> beginPairing();
    bool isPairingCurrent(std::uint64_t generation) const;

    // --- phones ---
    // One poll of the paired devices; the relay failure's text when it could not be asked.
    asio::awaitable<std::optional<std::string>> refreshDevices();
    // For an answer that shows the phones: the relay is asked again when it was last asked longer
    // than devicePollInterval ago, waiting for its answer at most `wait`. Nothing polls the relay
    // while nobody looks. False when its answer is late: the lists are the last ones known.
    static constexpr std::chrono::seconds staleDevicesWait{3};
    asio::awaitable<bool> refreshStaleDevices(Clock::Duration wait = staleDevicesWait);
    // None on success; otherwise the message for the user.
    asio::awaitable<std::optional<std::string>> removeClient(std::string clientId);
    void restartDevicePolling();

    // --- relay session ---
    void startRelay(const RelayCredentials& credentials);
    void relayStateChanged(RelayConnectionState state, std::uint64_t generation);
    void savePairIdHint(const std::string& pairId, const RelayCredentials& clientCredentials, std::uint64_t generation);
    void saveGroupKey(const PairKey& key, const RelayCredentials& clientCredentials, std::uint64_t generation);
    // The dispatcher's answer; a connector switch it took is saved before the phone hears ok.
    asio::awaitable<CommandResult> handleCommand(Command command) override;

    // --- daemon-facing changes; each answers none on success, else the text to show ---
    std::optional<std::string> unpair();
    std::optional<std::string> setRelay(const URL& url);
    asio::awaitable<std::optional<std::string>> setConnectorEnabled(ConnectorKind kind, bool enabled);
    asio::awaitable<std::optional<std::string>> setAcpAgentEnabled(std::string agentId, bool enabled);
    asio::awaitable<std::optional<std::string>> setConnector(ConnectorRef ref, bool enabled);
    void projectsRootChanged();

    // --- connector control (throws ConnectorControlRefusal) ---
    asio::awaitable<void> controlConnector(ConnectorRef ref, ConnectorControl action);
    bool isControlInProgress(const ConnectorRef& ref) const { return connectorControlsInProgress().contains(ref); }

    // Uploads a screenshot of a permission dialog as a relay artifact, through a session of its
    // own with 3-second time-outs; the relay's errors reach the caller.
    static asio::awaitable<ArtifactUploadResponse> uploadPermissionScreenshot(RelayCredentials credentials,
                                                                             std::string name, Bytes data);

    // --- services ---
    // A connector's health report (OpenClaw, DeepSeek Harness): refreshes and republishes
    // when the registry took a change.
    asio::awaitable<void> connectorHealthChanged(ConnectorKind kind, ConnectorInfo::Status status,
                                                 std::optional<std::string> lastError);
    // A health callback for a connector that reaches the host weakly.
    std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)> healthCallback(
        ConnectorKind kind);
    asio::awaitable<void> rescanConnectors();
    // The presence probes again, then the connectors follow them.
    asio::awaitable<void> redetectAgents() { return rescanConnectors(); }
    // For services that call the relay: the host's current credentials, none once it is gone.
    std::function<asio::awaitable<std::optional<RelayCredentials>>()> credentialsProvider();
    // The agent home the settings name changed: the box the connectors read follows, and a home
    // that moved restarts what runs in it.
    void agentHomeChanged();
    // Installs or removes this program's hooks in the agents that take them (Claude Code's);
    // a failure becomes lastError. Nothing before the host is ready.
    void setHooksInstalled(bool install);
    asio::awaitable<void> endAllTerminals();
    void refreshTerminalCount();
    // A status report of the observer of an agent's own history: its text and the store's
    // waiting tasks.
    void historyReported(std::string text, std::int64_t pendingCount);
    void setTerminalSessionCount(std::int64_t count) {
        registrar_.assign("terminalSessionCount", terminalSessionCount_, count);
    }

    const asio::any_io_executor& executor() const { return executor_; }

private:
    AgentHost(asio::any_io_executor executor, Dependencies dependencies, Services services);

    template <class T>
    const T& read(std::string_view property, const T& field) const {
        registrar_.access(property);
        return field;
    }

    // Credentials assignments also bring the workspace's sealing key in line.
    void setCredentials(std::optional<RelayCredentials> value);
    void setLastError(std::optional<std::string> value);
    static asio::awaitable<void> persistConnectorsAfterCommand(std::weak_ptr<AgentHost> weakHost);
    // `homeMoved`: the connectors and observers that read the home follow it too.
    static asio::awaitable<void> agentsFollowUp(std::weak_ptr<AgentHost> weakHost, bool homeMoved);
    asio::awaitable<void> applyCredentialLoad(CredentialLoad load);

    enum class InviteAnswer { registerAnew, done, abandoned };
    asio::awaitable<InviteAnswer> requestInvite(RelayCredentials credentials, std::uint64_t generation);
    asio::awaitable<void> registerNewPair(URL relayURL, std::uint64_t generation);
    asio::awaitable<void> pairingFailed(std::exception_ptr error, std::optional<RelayCredentials> previous,
                                        std::optional<RelayCredentials> registration, URL relayURL,
                                        std::uint64_t generation);
    void revokeInBackground(URL relayURL, RelayCredentials registration);

    asio::any_io_executor executor_;
    Dependencies dependencies_;
    Services services_;
    Clock& clock_;

    // Observable state.
    std::optional<RelayCredentials> credentials_;
    std::optional<std::string> lastError_;
    HostPairingState pairingState_;
    bool isReady_ = false;
    bool started_ = false;
    bool isShuttingDown_ = false;
    // The parts of the state kept in types of their own, held apart from this header.
    struct Pieces;
    std::unique_ptr<Pieces> pieces_;
    HostPhones& phones_;
    HostRelayLink& relayLink_;
    HostConnectorView& connectors_;
    HostTaskCounts& taskCounts_;
    HostConnectorSwitches& switches_;
    HostConnectorControls& controls_;
    std::int64_t terminalSessionCount_ = 0;
    std::string historyStatus_ = "尚未读取 Codex";

    std::shared_ptr<ToolsConfigurationBox> toolsConfiguration_;
    std::shared_ptr<LockedValue<std::string>> agentHome_;

    ObservationRegistrar registrar_;
};

}  // namespace wendro
