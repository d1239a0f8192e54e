#pragma once

// The task connector for OpenClaw. It keeps one connection to the local OpenClaw Gateway (a
// loop that reconnects with back-off and reports health), mirrors the gateway's recent sessions
// and pending command approvals into the task store as tasks "openclaw:<sessionKey>", starts,
// continues and aborts chats from the phone and answers approvals.
//
// An actor: its tables are touched only on its strand; at every wait other operations (and the
// loop) may run, so each step looks its session up again.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectors/OpenClaw/OpenClawConfig.hpp"
#include "WendroConnectors/OpenClaw/OpenClawGateway.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

class ConnectorStore;
class WebSocketTransport;

class OpenClawConnector final : public TaskConnector, public Actor, public std::enable_shared_from_this<OpenClawConnector> {
public:
    // Delays and time-outs in seconds, always set by name.
    struct Timing {
        double initialBackoff = 1;
        double maxBackoff = 60;
        double refreshDelay = 0.5;
        double refreshRetryDelay = 10;
        double requestTimeout = 15;
        double challengeTimeout = 2;
        double pingInterval = 30;
        // A connection that stayed up this long counts as healthy: the next wait starts again
        // from initialBackoff. One that drops sooner keeps backing off.
        double stableConnection = 60;
    };

    struct Session {
        std::string key;
        std::string title;
        std::string projectPath;
        TaskStatus runStatus = TaskStatus::idle;
        std::optional<std::string> lastMessage{};
        Clock::WallTime startedAt{};
        Clock::WallTime updatedAt{};
        bool operator==(const Session&) const = default;
    };

    struct Approval {
        std::string id;
        std::string sessionKey;
        std::string command;
        std::optional<std::string> cwd{};
        Clock::WallTime createdAt{};
        std::optional<Clock::WallTime> expiresAt{};
        bool operator==(const Approval&) const = default;
    };

    // Where a phone task runs when the gateway refused the phone's folder, told once in its transcript.
    struct FolderNotice {
        std::string text;
        Clock::WallTime at{};
    };

    using ConfigProvider = std::function<OpenClawConfig()>;
    using HealthCallback = std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;
    using Health = std::pair<ConnectorInfo::Status, std::optional<std::string>>;

    static constexpr std::size_t titleLimit = 80;
    static constexpr std::size_t messageLimit = 500;
    static constexpr std::size_t summaryLimit = 300;
    static constexpr std::size_t detailLimit = 2000;
    static constexpr std::size_t maxSessions = 200;

    static std::shared_ptr<OpenClawConnector> create(const asio::any_io_executor& executor,
                                                     std::shared_ptr<ConnectorStore> store, ConfigProvider configProvider,
                                                     std::shared_ptr<WebSocketTransport> transport, std::string clientVersion,
                                                     HealthCallback onHealth, Clock& clock, Timing timing);
    OpenClawConnector(const asio::any_io_executor& executor, std::shared_ptr<ConnectorStore> store,
                      ConfigProvider configProvider, std::shared_ptr<WebSocketTransport> transport, std::string clientVersion,
                      HealthCallback onHealth, Clock& clock, Timing timing);
    ~OpenClawConnector() override;

    // --- lifecycle (from any thread) ---
    void start();
    // Stops the connection loop and the refresh and closes the gateway; returns once they have
    // ended. Tasks stay in the store, no longer controllable; start() connects again.
    asio::awaitable<void> shutdown();
    asio::awaitable<void> reportHealth();
    asio::awaitable<bool> isConnected();
    // The "chat.history" reply for the message reader.
    asio::awaitable<JSONValue> chatHistory(std::string sessionKey, std::int64_t limit);
    asio::awaitable<std::optional<FolderNotice>> folderNotice(std::string sessionKey);
    // For tests and the host: copies of the mirror.
    asio::awaitable<std::map<std::string, Session>> sessions();
    asio::awaitable<std::map<std::string, Approval>> approvals();

    // --- the connector contract ---
    ConnectorKind kind() const override { return ConnectorKind::openclaw; }
    bool ownsAgentProcess() const override { return false; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                ApprovalDecision decision,
                                                                std::optional<ApprovalAnswers> answers) override;
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) override;

    // --- building blocks, pure ---
    // The key of "openclaw:<key>" (or of an id without the prefix); throws "任务 id 不合法：<taskId>".
    static std::string sessionKey(std::string_view taskId);
    static TaskStatus runStatus(const std::optional<std::string>& status, std::optional<bool> hasActiveRun);
    // A date of a gateway entry: milliseconds since 1970 or an ISO 8601 text.
    static std::optional<Clock::WallTime> date(const JSONValue* value);
    static std::optional<Approval> parseApproval(const JSONValue& payload, Clock::WallTime now);
    // "allow-once", "allow-always" or "deny".
    static std::string approvalDecision(ApprovalDecision decision, const std::optional<ApprovalAnswers>& answers);
    static const PendingQuestion& scopeQuestion();
    static PendingRequest pendingRequest(const Approval& approval);
    static const JSONValue& sessionListParams();
    static JSONValue historyParams(const std::string& sessionKey, std::int64_t limit);
    std::optional<Session> parseSession(const JSONValue& entry) const;
    TaskRecord taskRecord(const Session& session, bool controllable, Clock::WallTime now) const;

    // --- events and the mirror (on the actor; public for tests) ---
    asio::awaitable<void> handleEvent(std::string name, std::optional<JSONValue> payload);
    asio::awaitable<void> applySessionList(JSONValue value);
    asio::awaitable<void> publish(bool resync);

private:
    struct LoopControl;
    struct RefreshControl;

    static asio::awaitable<void> runConnectionLoop(std::weak_ptr<OpenClawConnector> weak, std::shared_ptr<LoopControl> control);
    static asio::awaitable<void> runStopped(std::weak_ptr<OpenClawConnector> weak, std::shared_ptr<OpenClawGateway> gateway);
    // A gateway for the configuration as it is now, which also names the agent's workspace.
    asio::awaitable<std::shared_ptr<OpenClawGateway>> configuredGateway();
    // Until the gateway disconnects or the loop is stopped.
    asio::awaitable<void> relayEvents(std::shared_ptr<OpenClawGateway> gateway, std::shared_ptr<LoopControl> control);
    asio::awaitable<void> syncAfterConnect(std::shared_ptr<OpenClawGateway> gateway);
    asio::awaitable<void> setHealth(ConnectorInfo::Status status, std::optional<std::string> error);
    void startHere();
    void stopHere();

    void scheduleRefresh(std::optional<double> delay);
    asio::awaitable<void> refreshSessions();
    void applySessionListHere(const JSONValue& value);
    // `changedAt`: the gateway's time of the change, when it gave one.
    void applySessionChange(Session session, std::optional<Clock::WallTime> changedAt);
    // What an entry may still change of a session whose run the connector saw end.
    void keepRunEnd(Session& session, const Session& known, std::optional<Clock::WallTime> changedAt);
    void noteRunEnd(const std::string& key, std::optional<Clock::WallTime> endedAt);
    asio::awaitable<void> handleEventHere(std::string name, std::optional<JSONValue> payload);
    asio::awaitable<void> publishHere(bool resync);

    std::shared_ptr<OpenClawGateway> requireGateway() const;
    asio::awaitable<ConnectorOutcome> createSession(std::string projectPath, std::string prompt);
    asio::awaitable<ConnectorOutcome> sendToTask(std::string taskId, std::string message);
    asio::awaitable<ConnectorOutcome> abortChat(std::string taskId);
    asio::awaitable<ConnectorOutcome> resolveApproval(std::string taskId, std::string requestId, std::string decision);
    asio::awaitable<void> sendChat(std::string message, std::string sessionKey, std::shared_ptr<OpenClawGateway> gateway);
    asio::awaitable<JSONValue> chatHistoryHere(std::string sessionKey, std::int64_t limit);
    ConnectorOutcome outcome(const std::string& key) const;

    std::shared_ptr<ConnectorStore> store_;
    ConfigProvider configProvider_;
    std::shared_ptr<WebSocketTransport> transport_;
    std::string clientVersion_;
    HealthCallback onHealth_;
    Clock* clock_;
    Timing timing_;

    std::map<std::string, Session> sessions_;
    std::map<std::string, Approval> approvals_;
    std::set<std::string> ownKeys_;
    std::map<std::string, FolderNotice> folderNotices_;
    std::set<std::string> published_;
    // Sessions resting after a run's end seen in a chat event, with the gateway's time of that
    // end when known; the newest change time each session's entries carried.
    std::map<std::string, std::optional<Clock::WallTime>> runEnds_;
    std::map<std::string, Clock::WallTime> latestChanges_;
    std::shared_ptr<OpenClawGateway> gateway_;
    std::shared_ptr<LoopControl> loop_;
    std::shared_ptr<RefreshControl> refreshTask_;
    JobGroup jobs_;
    std::optional<Health> lastHealth_;
    std::string address_;
    std::string workspace_;
};

}  // namespace wendro
