#pragma once

// The connector for DeepSeek Harness (`dsh`). Its tasks are "dsh:<session id>" of two kinds:
// sessions the phone starts, which run through an embedded ACP connector that launches
// `dsh --profile acp` with DSH_HOME set to the dsh home, and sessions the user runs at the
// computer, found in the dsh home (and, while a dsh web or desktop host runs, followed and driven
// through that host). A loop every few seconds keeps the embedded agent's launch current, scans
// the home and publishes one task list for both kinds.
//
// Everything runs on the main context; its background work holds the connector weakly and
// checks again after every co_await.

#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"
#include "WendroConnectors/Dsh/DshInstallation.hpp"
#include "WendroConnectors/Dsh/DshLiveState.hpp"
#include "WendroConnectors/Dsh/DshSessionLog.hpp"
#include "WendroConnectors/Dsh/DshSessionScanner.hpp"
#include "WendroConnectors/Dsh/DshToolsContext.hpp"
#include "WendroConnectors/Dsh/DshWebLink.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class BlockingPool;

class DshConnector : public TaskConnector, public DshWebLinkOwner, public std::enable_shared_from_this<DshConnector> {
public:
    // Seconds.
    struct Timing {
        double tick;
        double authRetry;
        double listRefresh;
        double ping;
        double readyTimeout;
        double settleGrace;
        double promptStartTimeout;
        // What the host runs with: 5, 30, 60, 30, 5, 3, 20.
        static Timing standard();
    };

    // Each tools context holds two descriptors and a refill timer: far fewer than the
    // descriptors a process may open.
    static constexpr std::size_t maxToolsContexts = 64;
    static constexpr std::int64_t transcriptTailBytes = DshTranscriptDecoder::tailBytes;

    using Installation = std::function<std::optional<DshInstallation>()>;
    using HealthSink = std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;
    using Health = std::pair<ConnectorInfo::Status, std::optional<std::string>>;

    // The link to a running dsh web or desktop host; while there is none the connector serves
    // the sessions on disk.
    using WebLink = DshWebLink::Link;

    struct Options {
        std::shared_ptr<ConnectorStore> store;
        std::string home;  // the dsh home
        Installation installation;
        AcpConnector::Launcher launcher;  // empty: the standard launcher
        AcpConnector::ToolsProvider tools;
        std::shared_ptr<TaskContextRegistry> registry;
        std::shared_ptr<AcpSessionArchive> archive;  // "dsh-sessions.json"
        DshTranscriptDecoder::Runner transcriptRunner;
        std::string clientVersion;
        Clock* clock = nullptr;  // required
        Timing timing = Timing::standard();
        HealthSink onHealth;
        std::shared_ptr<BlockingPool> pool;  // file walks; none: on the main context
        std::string homeDirectory;           // where the embedded agent starts
        AgentBinary::Environment baseEnvironment;
        // The web-host link; without an HTTP and a WebSocket transport there is none.
        std::shared_ptr<DshHTTPTransport> http;
        std::shared_ptr<WebSocketTransport> webSocket;
        std::shared_ptr<const DshProcessListing> listing;
        std::function<std::optional<DshWebSecret>(const std::string& home)> loadSecret;
    };

    static std::shared_ptr<DshConnector> make(asio::any_io_executor executor, Options options);
    ~DshConnector() override;

    // --- lifecycle ---
    void start();
    asio::awaitable<void> stop();
    asio::awaitable<void> stopEmbeddedAcp();
    asio::awaitable<void> shutdown();
    asio::awaitable<void> reportHealth();
    asio::awaitable<void> refreshHealth() override;
    // The embedded connector's health: an ok report clears its last problem.
    asio::awaitable<void> setAcpHealth(ConnectorInfo::Status status, std::optional<std::string> message);
    bool isWebConnected() const { return web().has_value(); }
    std::optional<int> webPort() const;
    bool isLooping() const { return loop_.has_value(); }
    const std::shared_ptr<DshWebLink>& webLink() const { return link_; }
    // What the phone sees of an error of the web host: its user text ("DeepSeek Harness 网页端出错了"
    // when it has none), private for the host's own messages.
    static ConnectorError connectorError(const DshWebError& error);

    // --- TaskConnector ---
    ConnectorKind kind() const override { return ConnectorKind::dsh; }
    bool ownsAgentProcess() const override { return false; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                ApprovalDecision decision,
                                                                std::optional<ApprovalAnswers> answers) override;
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
    asio::awaitable<void> archiveOnProjectRemoval(std::string taskId) override;

    // --- sessions ---
    // "dsh:<id>" gives the id; throws ConnectorError for any other task id and for an id that is
    // not safe to join to a folder.
    static std::string requireSessionId(std::string_view taskId);
    asio::awaitable<TranscriptWindow::Result> sessionLog(std::string taskId, std::int64_t limit);
    asio::awaitable<std::optional<std::string>> logFileURL(std::string sessionId);
    asio::awaitable<void> scanLocalSessions() override;
    asio::awaitable<void> publishAllSessions() override;
    asio::awaitable<bool> prepareAcpLaunch();
    asio::awaitable<void> tick();

    // --- sessions driven through a web host ---
    bool isSessionBusy(const std::string& sessionId) const;
    asio::awaitable<void> publishLiveSession(std::string sessionId) override;
    asio::awaitable<void> publishSession(std::string sessionId, bool force) override;
    asio::awaitable<void> settle(std::string sessionId) override;
    void expectTurn(const std::string& sessionId);
    asio::awaitable<void> expectationExpired(std::string sessionId, std::optional<DshTime> stamp);
    std::size_t desktopHandoffCount() const { return desktopHandoffs_.size(); }

    // --- what the web-host link asks of its connector ---
    bool webLinkAllowed() const override { return isActive(); }
    std::map<std::string, DshLiveState>& liveStates() override { return live_; }
    void adoptWebSessionList() override;
    void releaseLiveOwnership(const std::string& taskId) override;

    // --- tools contexts ---
    asio::awaitable<std::shared_ptr<DshToolsContext>> prepareToolsContext(std::string taskId);
    asio::awaitable<void> discardToolsContexts();
    std::size_t toolsContextCount() const { return toolsContexts_.size(); }

    const std::shared_ptr<AcpConnector>& acp() const { return acp_; }
    const DshPaths& paths() const { return paths_; }

private:
    struct DesktopHandoff {
        std::string cwd;
        std::optional<DshTime> nextAttempt;  // none: the distant past
    };

    DshConnector(asio::any_io_executor executor, const Options& options);
    void makeEmbeddedAcp(Options options);
    static asio::awaitable<void> runLoop(std::weak_ptr<DshConnector> weak, Clock* clock, double tick);
    static asio::awaitable<std::map<std::string, DshSessionHeader>> headersOf(std::weak_ptr<DshConnector> weak,
                                                                              std::vector<std::string> files);
    std::vector<DshSessionFacts> scannedFacts(DshTime now) const;
    asio::awaitable<bool> syncAcpSessionSource(const std::vector<TaskRecord>& acpTasks,
                                               const std::vector<DshSessionFacts>& facts);
    asio::awaitable<void> handOffToDesktop();
    asio::awaitable<ConnectorOutcome> promptThroughWeb(std::string sessionId, std::string taskId, std::string prompt,
                                                       WebLink link);
    ConnectorOutcome webOutcome(const std::string& taskId, const std::string& sessionId) const;
    const std::optional<WebLink>& web() const;
    bool isCurrent(const WebLink& link) const { return web() && web()->generation == link.generation; }
    bool isWebRunning(const std::string& sessionId) const { return link_ && link_->webRunning().contains(sessionId); }
    const DshWaterfall* pendingOf(const std::string& sessionId) const;
    bool isExpecting(const std::string& sessionId) const;
    void cancelLoop();
    DshTime now() const { return clock_.now(); }
    bool isActive() const { return loop_.has_value() && !isShutDown_; }

    const asio::any_io_executor executor_;
    const DshPaths paths_;
    const std::shared_ptr<ConnectorStore> store_;
    const AcpConnector::ToolsProvider tools_;
    const std::shared_ptr<TaskContextRegistry> registry_;
    const Installation installation_;
    const DshTranscriptDecoder::Runner transcriptRunner_;
    Clock& clock_;
    const Timing timing_;
    const HealthSink onHealth_;
    const std::shared_ptr<BlockingPool> pool_;
    std::shared_ptr<AcpConnector> acp_;
    std::unique_ptr<DshSessionScanner> scanner_;

    std::map<std::string, std::shared_ptr<DshToolsContext>> toolsContexts_;
    std::uint64_t toolsContextGeneration_ = 0;
    std::optional<TaskHandle> loop_;
    bool isShutDown_ = false;
    std::shared_ptr<DshWebLink> link_;
    const OwnerToken liveOwnerToken_ = OwnerToken::random();
    std::map<std::string, DesktopHandoff> desktopHandoffs_;
    std::set<std::string> handingOff_;
    std::optional<std::map<std::string, DshSessionSummary>> scanned_;
    std::map<std::string, std::string> logFiles_;
    std::map<std::string, DshLiveState> live_;
    bool hasBaseline_ = false;
    std::uint64_t reconcileGeneration_ = 0;
    std::optional<Health> acpHealth_;
    std::optional<Health> lastHealth_;
};

// The transcripts of dsh tasks, through the connector while it exists.
class DshMessageReader final : public MessageReader {
public:
    using Lookup = std::function<std::shared_ptr<DshConnector>()>;
    explicit DshMessageReader(Lookup connector) : connector_(std::move(connector)) {}
    ConnectorKind kind() const override { return ConnectorKind::dsh; }
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

private:
    Lookup connector_;
};

}  // namespace wendro
