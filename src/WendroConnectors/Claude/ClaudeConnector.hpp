#pragma once

// The connector of Claude Code. Phone tasks run `claude -p` in stream-JSON mode, one process a
// turn, with tool permissions and questions answered through the process's control channel;
// sessions the user runs at the computer arrive through Claude Code's hooks, transcripts and the
// desktop app's records. Every known session is one Session in one table, and every change ends
// in a publish of that table to the task store.
//
// The connector is an actor on its own strand. Blocking file work and the `claude --help` probe
// run on the blocking pool; claude's output is read on reader threads whose callbacks only post
// back to the strand.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeApprovals.hpp"
#include "WendroConnectors/Claude/ClaudeComputerSessions.hpp"
#include "WendroConnectors/Claude/ClaudeControl.hpp"
#include "WendroConnectors/Claude/ClaudeHookEvent.hpp"
#include "WendroConnectors/Claude/ClaudeHookQueues.hpp"
#include "WendroConnectors/Claude/ClaudeLauncher.hpp"
#include "WendroConnectors/Claude/ClaudeModelFacts.hpp"
#include "WendroConnectors/Claude/ClaudePaths.hpp"
#include "WendroConnectors/Claude/ClaudePhoneTurns.hpp"
#include "WendroConnectors/Claude/ClaudeSession.hpp"
#include "WendroConnectors/Claude/ClaudeSessionHistory.hpp"
#include "WendroConnectors/Claude/ClaudeSessionTable.hpp"
#include "WendroConnectors/Claude/ClaudeTitleRefreshes.hpp"
#include "WendroConnectors/Claude/ClaudeTurnEndChecks.hpp"
#include "WendroConnectors/Claude/StreamJSONReader.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wendro {

class ConnectorStore;
class ClaudeProcess;

// The tunables of a connector; tests shorten them.
struct ClaudeConnectorOptions {
    std::vector<double> titleRetryDelays{0, 3, 10, 30, 60};
    double turnEndCheckInterval = 30;
    double presenceSweepInterval = 15;
    double approvalTimeout = 1800;
};

class ClaudeConnector final : public TaskConnector,
                              public Actor,
                              public std::enable_shared_from_this<ClaudeConnector>,
                              private ClaudeSessionTable {
public:
    using TitleSource = ClaudeTitleSource;
    using Time = std::chrono::system_clock::time_point;

    static constexpr std::size_t maxSessions = 200;
    static constexpr std::size_t maxLateRequests = ClaudeApprovals::maxLateRequests;
    static constexpr std::string_view placeholderTitle = "Claude 会话";
    static constexpr std::chrono::seconds sessionIDTimeout{20};
    static constexpr std::chrono::seconds readerFinishDelay{2};
    static constexpr std::size_t titleLimit = 80;
    static constexpr std::size_t lastMessageLimit = 500;
    static constexpr std::size_t detailLimit = 2000;
    static constexpr bool sharesComputerSessions = true;

    using Session = ClaudeSession;

    using QueuedTurn = ClaudeQueuedTurn;
    using PendingHold = ClaudePendingHold;
    using QuestionHold = ClaudeQuestionHold;

    using Options = ClaudeConnectorOptions;

    struct Dependencies {
        std::shared_ptr<ConnectorStore> store;
        ClaudePaths paths{ClaudePaths::defaultClaudeHome()};
        // The claude executable, looked up at every launch and effort check.
        std::function<std::optional<std::string>()> binary;
        std::optional<DirectoryProbe> directoryProbe;  // required
        Clock* clock = nullptr;                        // required
        std::function<std::optional<AgentToolsConfiguration>()> tools;
        std::shared_ptr<TaskContextRegistry> registry;
        std::shared_ptr<BlockingPool> pool;
        // Where MCP configuration files of launches live: a folder of the daemon's private runtime
        // folder. Required where `tools` gives a configuration.
        std::optional<std::string> mcpConfigDirectory;
        // The environment claude starts with; default the daemon's own.
        std::optional<std::map<std::string, std::string>> environment;
    };

    // Starts the effort probe on the pool; its result reaches the registry when it is done.
    static std::shared_ptr<ClaudeConnector> create(const asio::any_io_executor& executor, Dependencies dependencies,
                                                   Options options = {});
    ~ClaudeConnector() override;

    // --- the task connector ---
    ConnectorKind kind() const override { return ConnectorKind::claude; }
    bool ownsAgentProcess() const override { return true; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> startTaskWithModel(std::string projectPath, std::string prompt, ImageFiles images,
                                                         ModelSelection model) override;
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> followUpWithModel(std::string taskId, std::string prompt, ImageFiles images,
                                                        ModelSelection model) override;
    asio::awaitable<ConnectorOutcome> answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                ApprovalDecision decision,
                                                                std::optional<ApprovalAnswers> answers) override;
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
    asio::awaitable<void> deleteDesktopSession(std::string taskId) override;
    asio::awaitable<void> archiveOnProjectRemoval(std::string taskId) override;

    // --- the host's side ---
    // The hook server's handler for POST /hooks/claude.
    asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request);
    // Loads the recent computer sessions and starts the presence sweep; once, after start-up.
    asio::awaitable<void> sweepComputerSessions();
    // Answers and closes everything in flight; the connector stays usable but idle.
    asio::awaitable<void> shutdown();
    // Waits for the effort probe started by create().
    asio::awaitable<void> ready();

    // --- views for tests and the host ---
    asio::awaitable<std::map<std::string, Session>> sessionsSnapshot();
    asio::awaitable<std::optional<std::vector<ModelOption>>> currentModelOptions();

    // --- pure rules ---
    static std::string formatTime(Time time);
    static std::string projectName(std::string_view path);
    static TaskRecord taskRecord(const Session& session);
    // The session id a task id names: the text after the first ":", which must be a UUID.
    static std::string sessionID(std::string_view taskId);
    static std::pair<std::optional<std::string>, std::optional<std::string>> validateModelAndEffort(
        const std::optional<std::string>& model, const std::optional<std::string>& effort, const Session* session,
        const std::vector<ModelOption>& options);
    static std::string imageMediaType(std::string_view file);
    static std::string userMessageLine(const std::string& prompt,
                                       const std::vector<std::pair<std::vector<std::uint8_t>, std::string>>& images);
    static void applyPromptTitle(Session& session, std::string_view prompt, bool hasImages);
    // `errorOutput`: the end of claude's error output (ErrorOutputTail).
    static void applyTurnResult(Session& session, const QueuedTurn* next, const StreamJSONReader::Result& result,
                                const std::optional<std::string>& errorOutput);
    static void applyLaunchFailure(Session& session, const std::exception_ptr& error);
    static void applyPendingRequest(Session& session, const std::optional<ClaudeAskedQuestions>& asked, const std::string& key,
                                    const std::optional<std::string>& toolName,
                                    const std::optional<std::string>& toolInputSummary);
    static std::optional<std::string> answerText(ApprovalDecision decision, const ApprovalAnswers& answers,
                                                 const PendingRequest& request);
    static std::string approvalText(const PendingRequest& request);
    static std::optional<std::string> questionsAnswerText(const std::vector<PendingQuestion>& questions,
                                                          const ApprovalAnswers& answers);

    struct Launch;
    // What a launch's output reader reports, carried to the launch on the connector's strand.
    class LaunchOutput;

private:
    ClaudeConnector(const asio::any_io_executor& executor, Dependencies dependencies, Options options);

    using Change = std::function<void(Session&, const ClaudeHookEvent&)>;
    struct LaunchResult {
        std::string sessionID;
        std::shared_ptr<OneShotContinuation<void>> gate;
        std::shared_ptr<Launch> launch;
    };

    // State and publishing.
    Session makeSession(const std::string& sessionID, const std::string& projectPath, TaskOrigin origin) const;
    void updateSession(const ClaudeHookEvent& event, const Change& change);
    void trimSessions();
    asio::awaitable<void> schedulePublish(bool flag) override;
    static asio::awaitable<void> runPublish(std::shared_ptr<ClaudeConnector> self,
                                            std::shared_ptr<OneShotContinuation<void>> previous,
                                            std::shared_ptr<OneShotContinuation<void>> done,
                                            std::shared_ptr<OneShotContinuation<void>> caller, bool flag);
    asio::awaitable<void> publishSessions(bool flag);
    std::vector<Project> makeProjects() const;
    asio::awaitable<void> probeEfforts(bool initial);
    asio::awaitable<void> refreshEffortLevels();
    ConnectorOutcome outcome(const std::string& sessionID) const;
    std::string nowText() const override;
    static std::optional<ClaudeHookEvent> syntheticHookEvent(ClaudeHookEvent::Kind kind, const std::string& sessionID,
                                                             const std::string& cwd);
    asio::awaitable<void> forgetTaskHere(std::string taskId);

    // Phone turns.
    asio::awaitable<ConnectorOutcome> startHere(std::string projectPath, std::string prompt, ImageFiles images,
                                                ModelSelection model);
    asio::awaitable<ConnectorOutcome> followUpHere(std::string taskId, std::string prompt, ImageFiles images,
                                                   ModelSelection model);
    asio::awaitable<ConnectorOutcome> interruptHere(std::string taskId);
    asio::awaitable<std::string> resumeTurn(std::string sessionID, QueuedTurn turn);
    asio::awaitable<LaunchResult> launchProcess(ClaudeLaunchSpec spec, std::string projectPath, std::string input);
    struct LaunchAttempt {
        std::optional<LaunchResult> launched;
        std::exception_ptr failure;
    };
    // The launch's failure as a value: a handler may not await inside its catch block.
    asio::awaitable<LaunchAttempt> attemptLaunch(ClaudeLaunchSpec spec, std::string projectPath, std::string input);
    asio::awaitable<std::string> awaitSessionID(std::shared_ptr<OneShotContinuation<std::string>> waiter);
    asio::awaitable<void> drainQueuedTurns(StreamJSONReader::Result result, std::shared_ptr<Launch> launch);
    static asio::awaitable<void> endOfOutput(std::weak_ptr<ClaudeConnector> weak, std::shared_ptr<Launch> launch,
                                             StreamJSONReader::Result result);
    asio::awaitable<std::string> readImagesLine(const std::string& prompt, const ImageFiles& images);
    static asio::awaitable<void> initialProbe(std::shared_ptr<ClaudeConnector> self);
    void takeOverPendingRequest(Session& fresh) const;

    // Control requests, approvals and questions.
    static void queueControlLine(std::shared_ptr<ClaudeConnector> self, std::shared_ptr<Launch> launch, std::string line,
                                 std::optional<std::string> sessionID, bool overlong);
    static asio::awaitable<void> drainControlLines(std::shared_ptr<ClaudeConnector> self, std::shared_ptr<Launch> launch);
    asio::awaitable<void> handleControlRequest(std::string line, std::optional<std::string> sessionID,
                                               std::shared_ptr<ClaudeControlChannel> channel, std::string projectPath);
    void answerOverlongLine(const std::string& head, const std::shared_ptr<ClaudeControlChannel>& channel);
    asio::awaitable<LocalHookServer::Reply> handlePermissionRequest(ClaudeHookEvent event);
    asio::awaitable<ConnectorOutcome> resolveWithAnswers(std::string taskId, std::string requestId, ApprovalDecision decision,
                                                         std::optional<ApprovalAnswers> answers);
    asio::awaitable<ConnectorOutcome> resolveLateRequest(std::string taskId, std::string requestId, ApprovalDecision decision,
                                                         std::optional<ApprovalAnswers> answers);
    asio::awaitable<bool> deliverDecision(std::string id, std::string sessionID, ClaudePermissionDecision decision);
    asio::awaitable<void> expireApproval(std::string id, std::string token);
    asio::awaitable<void> approvalTimer(std::string key, std::string token, double seconds, bool hookPath);
    bool sessionWithPendingRequest(const std::string& id);
    void dropPendingHold(const Session& session) override;

    // Hook events of computer sessions.
    asio::awaitable<LocalHookServer::Reply> handleHookHere(LocalHookServer::Request request);
    asio::awaitable<LocalHookServer::Reply> applyHook(ClaudeHookEvent event);
    asio::awaitable<LocalHookServer::Reply> handleSessionHookEvent(ClaudeHookEvent event);

    // Presence sweep, turn ends and titles.
    void applyHistoryEntry(const ClaudeSessionHistory::Entry& entry, Time now);
    void startPresenceSweep();
    // With no session and no desktop records a check finds nothing, so the checks pause; the
    // next stored session resumes them on the beat they had.
    void resumePresenceSweep();
    bool presenceHasNothingToCheck() const;
    asio::awaitable<void> syncComputerSessions();
    static asio::awaitable<void> presenceLoop(std::weak_ptr<ClaudeConnector> weak, Clock* clock, double interval,
                                              std::optional<Clock::SteadyTime> beat);

    // The session table as its background work sees it.
    const std::map<std::string, Session>& sessions() const override { return sessions_; }
    Session* findSession(const std::string& sessionID) override;
    bool isOwnTurn(const std::string& sessionID) const override { return turns_.isOwnTurn(sessionID); }
    TaskHandle spawnCounted(std::string name, asio::awaitable<void> work) override;
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }

    template <class Job>
    asio::awaitable<std::invoke_result_t<Job&>> offActor(Job job) {
        co_return co_await pool_->run(std::move(job));
    }

    // Fixed at construction.
    std::shared_ptr<ConnectorStore> store_;
    ClaudePaths paths_;
    ClaudeLauncher launcher_;  // with the executable's lookup and the folder check
    Clock* clock_;
    std::function<std::optional<AgentToolsConfiguration>()> tools_;
    std::shared_ptr<TaskContextRegistry> registry_;
    std::shared_ptr<BlockingPool> pool_;
    const double presenceSweepInterval_;
    const double approvalTimeout_;

    // State, touched only on the strand, each group in a member object of its own.
    // Their order is their teardown's (last first): the sweeps' handles go before the processes.
    ClaudeModelFacts models_;
    std::map<std::string, Session> sessions_;
    ClaudeApprovals approvals_;
    ClaudePhoneTurns turns_;
    std::shared_ptr<OneShotContinuation<void>> lastPublish_;
    ClaudeHookQueues hookQueues_;
    ClaudeTitleRefreshes titles_;
    ClaudeTurnEndChecks turnEnds_;
    ClaudeComputerSessions computer_;
    // What the connector started (timers, publishes, claude processes and their output's end):
    // shutdown() returns once all of it is gone.
    std::shared_ptr<JobGroup> jobs_ = std::make_shared<JobGroup>();
};

}  // namespace wendro
