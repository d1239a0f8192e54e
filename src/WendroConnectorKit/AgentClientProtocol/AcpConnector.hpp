#pragma once

// Drives one Agent Client Protocol agent: starts its program when an operation needs it (and
// stops it when idle), maps its sessions to host tasks, sends the phone's prompts, folds the
// agent's updates into task records and transcripts, turns its permission requests into
// approvals on the phone, lists and reopens its earlier sessions, and serves the sessions that
// an agent running on its own drives over a reverse link.
//
// The connector lives on the main context: every member is called there, and its background
// work (the agent's reader and writer, turns, timers) runs there as coroutines that hold it
// weakly. Each co_await lets other operations run, so state is checked again after it.

#include "WendroConnectorKit/AgentClientProtocol/AcpAgentSpec.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpClient.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionArchive.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionState.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AgentSessionDatabase.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/AgentProcess.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/TaskStore/BusyStorePatience.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptWindow.hpp"
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

// How one start of an agent process is made.
struct AcpLaunchRequest {
    std::string executable{};
    std::vector<std::string> arguments{};
    std::map<std::string, std::string> environment{};
    std::string workingDirectory{};
    bool operator==(const AcpLaunchRequest&) const = default;
};

// The agent's program with pipes on its standard input and output; its error output is kept to
// itself (the last line names why it ended).
std::shared_ptr<AgentProcessLauncher> standardAcpLauncher(const AcpLaunchRequest& request, Clock& clock);

template <class T>
class Channel;

// Each line to the agent's standard input with its line feed, in order, until the channel
// closes; a failed write does not stop the next.
asio::awaitable<void> writeAgentLines(std::shared_ptr<AgentProcessHandle> handle, std::shared_ptr<Channel<std::string>> lines);

// The agent's output into the peer until it ends; then the channel of lines to it closes and the
// peer closes with the exit status (and the exit's reason, when `withReason`) as its reason.
asio::awaitable<AgentProcessExit> readAgentOutput(std::shared_ptr<AgentProcessHandle> handle,
                                                  std::shared_ptr<Channel<std::string>> lines,
                                                  std::shared_ptr<JSONRPCPeer> peer, bool withReason);

// The error's own text for the phone.
std::string acpDescribeError(std::exception_ptr error);

template <class T>
class AcpSharedOutcome;

class AcpConnector : public std::enable_shared_from_this<AcpConnector> {
public:
    static constexpr double defaultIdleTimeout = 600;
    static constexpr double defaultInitializeTimeout = AcpClient::initializeTimeout;
    static constexpr std::size_t maxSessionsPerLink = 50;
    static constexpr int listPageLimit = 5;
    static constexpr std::size_t defaultTranscriptLimit = 100;
    static constexpr std::chrono::seconds listingWindow{604'800};
    static constexpr std::chrono::seconds recentActivity{86'400};

    using WallTime = std::chrono::system_clock::time_point;
    using HealthSink = std::function<asio::awaitable<void>(std::string connectorId, ConnectorInfo::Status status,
                                                           std::optional<std::string> message, bool isStartupFailure)>;
    using TasksChanged = std::function<asio::awaitable<void>()>;
    using Launcher = std::function<std::shared_ptr<AgentProcessLauncher>(const AcpLaunchRequest&)>;
    using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;

    // The live agent process.
    struct Running {
        std::shared_ptr<AgentProcessHandle> handle;
        AcpClient client;
        AcpCapabilities capabilities;
        std::uint64_t generation = 0;
    };
    // A prompt turn in flight on the connector's own process.
    struct Turn {
        std::string id;
        std::uint64_t generation = 0;
        // The user stopped it: it ends interrupted whatever stop reason the agent then gives
        // (some answer a cancel with "end_turn").
        bool stopped = false;
    };
    // An agent that connected back, as its hello described it.
    struct ReverseLink {
        std::shared_ptr<JSONRPCPeer> peer;
        AcpHello::Capabilities capabilities;
        std::function<void()> close;
    };

    // A failure whose data's "details" holds every marker is told as `text`: the agent's words
    // for a session it cannot read.
    struct DetailsRefusal {
        std::vector<std::string> markers;
        std::string text;
    };

    struct Options {
        AcpAgentSpec spec;
        std::optional<AcpTaskIdentity> identity;  // none: acp(spec.id)
        std::shared_ptr<ConnectorStore> store;
        Launcher launcher;  // empty: standardAcpLauncher
        ToolsProvider tools;
        std::shared_ptr<TaskContextRegistry> registry;
        std::shared_ptr<AcpSessionArchive> archive;
        std::shared_ptr<AgentSessionDatabase> sessionDatabase;  // the agent's own database of its sessions, if it keeps one
        std::shared_ptr<DirectoryProbe> directoryProbe;
        std::string clientVersion;
        double idleTimeout = defaultIdleTimeout;
        double initializeTimeout = defaultInitializeTimeout;
        Clock* clock = nullptr;  // required
        HealthSink onHealth;
        TasksChanged onTasksChanged;
        std::string homeDirectory;                 // where the agent starts
        AgentBinary::Environment baseEnvironment;  // the host's own environment
        std::vector<DetailsRefusal> detailsRefusals;
    };

    static std::shared_ptr<AcpConnector> make(asio::any_io_executor executor, Options options);
    // Frees the state only: owners call stop() or shutdown() first.
    ~AcpConnector();

    AcpConnector(const AcpConnector&) = delete;
    AcpConnector& operator=(const AcpConnector&) = delete;

    const std::string& id() const { return id_; }
    const AcpAgentSpec& spec() const { return spec_; }
    const AcpTaskIdentity& identity() const { return identity_; }
    const std::map<std::string, ReverseLink>& links() const { return links_; }
    const std::optional<AcpCapabilities>& knownCapabilities() const { return knownCapabilities_; }

    // --- whole connector ---
    bool isRunning() const { return running_.has_value(); }
    bool isSessionListSettled() const;
    // A new launch command stops the process; the next use starts the new one.
    void updateSpec(AcpAgentSpec spec);
    asio::awaitable<void> stop();
    asio::awaitable<void> stopProcess();
    // Stops for good; returns once the connector's background work is gone: the agent's reader
    // (which ends with the process) and writer, the request handlers of its peer, the start,
    // turns, loads, prompts through reverse links and the idle stop.
    asio::awaitable<void> shutdown();

    // --- phone commands ---
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images);
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images);
    asio::awaitable<ConnectorOutcome> approve(std::string taskId, std::string requestId, ApprovalDecision decision);
    asio::awaitable<ConnectorOutcome> approveWithAnswers(std::string taskId, std::string requestId, ApprovalDecision decision,
                                                         std::optional<ApprovalAnswers> answers);
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId);

    // --- transcripts ---
    asio::awaitable<TranscriptWindow::Result> messages(std::string taskId, std::int64_t limit);
    std::optional<TranscriptWindow::Result> cachedMessages(const std::string& taskId, std::int64_t limit) const;
    bool isSessionLive(const std::string& taskId) const;
    bool isTurnOrApprovalPending(const std::string& taskId) const;

    // --- listing ---
    asio::awaitable<std::vector<TaskRecord>> listTasks();
    asio::awaitable<void> refreshSessionList();
    asio::awaitable<void> scanSessionDatabase();
    bool isSessionHeld(const std::string& sessionId) const;
    // Forgets the known sessions that the source no longer shows; true when it forgot one.
    asio::awaitable<bool> applySourceListing(std::set<std::string> ids, WallTime since, WallTime now);
    void markSeenInSource(const std::set<std::string>& ids);
    std::map<std::string, WallTime> archivedSessionDates() const;

    // --- the agent's messages (from its process, or from a reverse link when `link` is given) ---
    asio::awaitable<JSONValue> handlePermissionRequest(std::string method, JSONValue params, std::optional<std::string> link);
    asio::awaitable<void> handleSessionUpdate(std::string method, JSONValue params, std::optional<std::string> link);

    // --- reverse links ---
    void attachReverseLink(const std::string& linkId, ReverseLink link);
    asio::awaitable<bool> detachReverseLink(std::string linkId);
    bool hasLinkOfferingNewSessions() const;

private:
    struct Private;
    AcpConnector(asio::any_io_executor executor, Options options);

    // agent process
    asio::awaitable<Running> ensureRunning(std::optional<std::string> unavailableMessage);
    asio::awaitable<Running> launch(AcpLaunchRequest request, std::uint64_t generation);
    asio::awaitable<ConnectorError> reportFailure(std::string message, std::uint64_t generation, bool isStartupFailure);
    asio::awaitable<void> watchExit(std::uint64_t generation, AgentProcessExit exit);
    void terminateProcess();
    void resetProcessState();
    void cancelOwnWaiters();
    void scheduleIdleStop();
    asio::awaitable<void> stopIfIdle();
    bool canResumeSession(const std::string& sessionId, bool fallback) const;
    asio::awaitable<std::exception_ptr> describeFailure(std::exception_ptr error);
    asio::awaitable<void> reportHealthy();
    asio::awaitable<void> sendHealth(ConnectorInfo::Status status, std::optional<std::string> message, bool startup);

    // tasks and turns
    asio::awaitable<std::optional<ConnectorOutcome>> beginPromptTurn(std::string sessionId, AcpSessionState state,
                                                                     std::string taskId, std::string prompt,
                                                                     std::vector<AcpImage> imageBlocks, Running running);
    asio::awaitable<void> finishTurn(std::string sessionId, std::string turnId, std::optional<AcpStopReason> stopReason,
                                     std::optional<std::string> error);
    asio::awaitable<void> endSession(std::string sessionId);
    asio::awaitable<AcpPermissionOutcome> awaitPermissionOutcome(AcpPermissionRequest request);
    std::vector<AcpMcpServer> mcpServersFor(const std::optional<AgentToolsInjection>& injection) const;
    TaskRecord newTaskRecord(const std::string& sessionId, const std::string& projectPath, const std::string& stamp) const;

    // listing, loading, ownership
    std::string requireSessionId(const std::string& taskId) const;
    TaskRecord taskRecordForListed(const AcpSessionInfo& info, WallTime now) const;
    AcpSessionState storeTaskRecord(const std::string& sessionId, const std::string& taskId) const;
    void pruneCachedSessions(const std::string& keeping);
    asio::awaitable<void> loadSession(std::string sessionId, std::string taskId, Running running, bool needsHistory);
    asio::awaitable<void> loadSessionWithLoad(std::string sessionId, std::string taskId, Running running);
    asio::awaitable<void> loadSessionWithResume(std::string sessionId, std::string taskId, Running running);
    void releaseLiveOwnership(const std::string& taskId, const std::string& sessionId);
    void releaseLiveOwnershipIfIdle(const std::string& taskId, const std::string& sessionId);
    TranscriptWindow::Result serve(const std::string& sessionId, std::int64_t limit) const;
    bool hasTranscript(const std::string& sessionId) const;
    void cancelPendingRequest(const std::string& sessionId);

    // reverse links
    asio::awaitable<void> handleReverseExtension(std::string method, JSONValue params, std::string linkId);
    asio::awaitable<void> claimReverseSession(std::string sessionId, JSONValue params, std::string linkId);
    bool applyReverseTurn(const std::string& sessionId, const JSONValue& params, const std::string& linkId);
    void publishSessionRecord(const std::string& sessionId);
    void resolvePermissionElsewhere(const std::string& sessionId, const JSONValue& params, const std::string& linkId);
    std::size_t countLinkSessions(const std::string& linkId) const;
    // Another session would take the link over its limit.
    bool linkIsFull(const std::string& sessionId, const std::string& linkId) const;
    asio::awaitable<ConnectorOutcome> startThroughReverseLink(std::string projectPath, std::string prompt, ImageFiles images);
    asio::awaitable<ConnectorOutcome> promptThroughReverseLink(std::string sessionId, std::string taskId, std::string prompt,
                                                               ImageFiles images);
    asio::awaitable<void> finishReverseTurn(std::string sessionId, std::string turnId, std::optional<AcpStopReason> stopReason,
                                            std::optional<std::string> error);

    std::string nowText() const;
    void commandBegins();
    void commandEnds();

    const asio::any_io_executor executor_;
    const std::string id_;
    const AcpTaskIdentity identity_;
    AcpAgentSpec spec_;
    const std::shared_ptr<ConnectorStore> store_;
    const ToolsProvider tools_;
    const std::shared_ptr<TaskContextRegistry> registry_;
    const std::shared_ptr<AcpSessionArchive> archive_;
    const std::shared_ptr<AgentSessionDatabase> sessionDatabase_;
    const std::shared_ptr<DirectoryProbe> directoryProbe_;
    std::vector<TaskRecord> localTasks_;
    bool localBaselined_ = false;
    BusyStorePatience scanBusy_;  // the agent's database held by another connection
    std::optional<WallTime> localCoverageStart_;
    Clock& clock_;
    const HealthSink onHealth_;
    const TasksChanged onTasksChanged_;
    const Launcher launcher_;
    const std::string clientVersion_;
    const double idleTimeout_;
    const double initializeTimeout_;
    const std::string homeDirectory_;
    const AgentBinary::Environment baseEnvironment_;
    const std::vector<DetailsRefusal> detailsRefusals_;

    std::optional<Running> running_;
    std::shared_ptr<AcpSharedOutcome<Running>> starting_;
    std::uint64_t generation_ = 0;
    std::set<std::uint64_t> exitedEarly_;
    std::optional<AcpCapabilities> knownCapabilities_;
    std::optional<ConnectorInfo::Status> reportedHealth_;
    bool isShutDown_ = false;
    std::map<std::string, AcpSessionState> sessions_;
    std::set<std::string> loaded_;
    const OwnerToken liveOwnerToken_;
    std::map<std::string, Turn> turns_;
    std::set<std::string> cancelledTurns_;
    std::set<std::string> preparing_;
    // Phone starts waiting for "session/new": the agent may list the new session before it answers.
    int startsAwaitingSession_ = 0;
    bool heldBackForAStart_ = false;  // a listing left out a session nobody knew while one waited
    std::map<std::string, std::shared_ptr<AcpSharedOutcome<bool>>> loads_;
    std::map<std::string, AcpSessionState> replays_;
    int activeCommands_ = 0;
    int activeListRefreshes_ = 0;
    std::optional<WallTime> lastCommandActivity_;  // none: the distant past
    std::size_t transcriptLimit_ = defaultTranscriptLimit;
    std::map<std::string, std::shared_ptr<OneShotContinuation<AcpPermissionOutcome>>> waiters_;
    std::map<std::string, std::string> resolvedElsewhere_;
    std::map<std::string, AcpSessionInfo> listed_;
    bool listedOnce_ = false;
    std::set<std::string> seenInSource_;
    TaskHandle idleTask_;
    // The processes still waiting for their handshakes, by generation, so that shutdown() need not
    // wait for a timeout.
    std::map<std::uint64_t, std::weak_ptr<AgentProcessHandle>> launching_;
    JobGroup jobs_;
    std::map<std::string, ReverseLink> links_;
    std::map<std::string, std::string> reverseOwner_;
    std::map<std::string, std::string> reverseTurns_;
    // Sessions on a link whose running turn the user stopped: it ends interrupted.
    std::set<std::string> stoppedOnLinks_;
};

}  // namespace wendro
