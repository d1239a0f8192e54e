#pragma once

// The task connector for Codex. It drives one Codex app-server and shows every thread that this
// host drives, or has taken over, as a task of the task store ("codex:<threadId>"): phone tasks
// become threads and turns, follow-ups steer or continue them, the app-server's approvals and
// questions reach the phone and its answers go back.
//
// An actor: its tables are touched only on its strand; at every wait other operations (and the
// event loop) may run, so each step looks its thread up again.

#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectors/Codex/CodexAppServer.hpp"
#include "WendroConnectors/Codex/CodexAppServerEvent.hpp"
#include "WendroConnectors/Codex/CodexConnectorStatus.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class ConnectorStore;

// The connector's record of one thread.
struct LiveThread {
    std::string threadId{};
    std::string projectPath{};
    std::string projectName{};
    std::string title{};
    TaskStatus status = TaskStatus::running;
    std::optional<std::string> lastMessage{};
    std::optional<PendingRequest> pendingRequest{};
    TaskOrigin origin = TaskOrigin::watch;
    Clock::WallTime startedAt{};
    Clock::WallTime updatedAt{};
    std::optional<std::string> pendingKey{};  // key of the server request behind pendingRequest
    std::optional<std::string> currentTurnId{};
    std::optional<std::int64_t> loadedGeneration{};
    bool owned = false;  // this host drives it and holds its live ownership
    bool hasFinalAnswer = false;
    std::optional<FailureDiagnosis> diagnosis{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    bool phoneTurn = false;  // the current turn was started from the phone

    // What the phone sees of the thread.
    TaskRecord taskRecord(const std::string& agentId = "") const;
    // What taskRecord() is made of, copied: equal for two states exactly when their records are
    // (the times as the whole seconds their text gives), without writing the times out.
    struct Shown {
        std::string threadId, title, projectPath, projectName;
        TaskStatus status;
        std::optional<std::string> lastMessage;
        std::optional<PendingRequest> pendingRequest;
        TaskOrigin origin;
        std::chrono::sys_seconds startedAt, updatedAt;
        std::optional<std::string> model, effort;
        std::optional<FailureDiagnosis> diagnosis;
        bool operator==(const Shown&) const = default;
    };
    Shown shown() const;
    // A completed turn: its diagnosis when it failed, and its error text as the last message.
    void applyTurnOutcome(const CodexTurnStatus& status, const std::optional<std::string>& errorCode,
                          const std::optional<std::string>& errorMessage);
};

class CodexConnector final : public TaskConnector, public Actor, public std::enable_shared_from_this<CodexConnector> {
public:
    static constexpr std::size_t titleLimit = 80;
    static constexpr std::size_t messageLimit = 500;
    static constexpr std::size_t summaryLimit = 200;
    static constexpr std::size_t detailLimit = 4000;
    static constexpr std::size_t maxThreads = 256;
    static constexpr std::int64_t methodNotImplemented = -32601;
    static constexpr std::size_t statusDetailLimit = 120;

    using Status = CodexConnectorStatus;
    using StatusObserver = std::function<void(const Status&)>;
    using ToolsProvider = std::function<std::optional<AgentToolsConfiguration>()>;

    static std::shared_ptr<CodexConnector> create(const asio::any_io_executor& executor, std::shared_ptr<CodexAppServer> server,
                                                  std::shared_ptr<ConnectorStore> store, Clock& clock,
                                                  StatusObserver statusObserver, ToolsProvider tools,
                                                  std::shared_ptr<TaskContextRegistry> registry, bool sharedDesktop);
    CodexConnector(const asio::any_io_executor& executor, std::shared_ptr<CodexAppServer> server,
                   std::shared_ptr<ConnectorStore> store, Clock& clock, StatusObserver statusObserver, ToolsProvider tools,
                   std::shared_ptr<TaskContextRegistry> registry, bool sharedDesktop);
    ~CodexConnector() override;

    // --- lifecycle ---
    asio::awaitable<void> start();
    asio::awaitable<void> stop();
    // Readable from any thread.
    Status status() const;
    static std::string statusText(const Status& status);
    // False while a phone command runs or a task is driven; otherwise phone commands are refused
    // from now on and it answers true.
    asio::awaitable<bool> requestDesktopHandoff();
    asio::awaitable<void> cancelDesktopHandoff();
    asio::awaitable<std::vector<std::string>> orderedThreadIDs();
    asio::awaitable<std::optional<std::string>> currentTurnId(std::string threadId);
    asio::awaitable<std::optional<LiveThread>> thread(std::string threadId);

    // --- the connector contract ---
    ConnectorKind kind() const override { return ConnectorKind::codex; }
    bool ownsAgentProcess() const override { return !sharedDesktop_; }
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

    // --- building blocks, pure ---
    // The thread id of "codex:<id>" or a bare id; throws "不是 Codex 的任务 id：<taskId>".
    static std::string threadId(std::string_view taskId);
    // The one-line title of a phone prompt, at most 80 characters; "图片" for an image-only task.
    static std::string titleOfPrompt(std::string_view prompt);
    static JSONValue turnStartParams(const std::string& threadId, const std::string& prompt, const ImageFiles& images,
                                     const std::optional<std::string>& model, const std::optional<std::string>& effort);
    static JSONValue addToolInjection(JSONValue params, const std::optional<AgentToolsInjection>& injection);
    static std::vector<ModelOption> modelOptions(const JSONValue& modelList);
    static std::optional<ModelOption> modelOption(const JSONValue& entry);
    // The phone's questions of a user-input request: at most 8, 16 options each; none when empty.
    static std::optional<std::vector<PendingQuestion>> pendingQuestions(const JSONValue& questions);
    static PendingRequest makePendingRequest(const CodexServerRequest& request);
    static std::optional<FailureDiagnosis> failureDiagnosis(const std::optional<std::string>& errorCode);
    static std::optional<std::string> exitDetail(std::int32_t status, const std::optional<std::string>& reason);

private:
    using Threads = std::map<std::string, LiveThread>;

    // --- event loop and live threads ---
    // The running loop's stream; stop closes it, which ends the loop without cancelling it.
    struct EventLoop {
        std::shared_ptr<CodexEventStream> stream;
    };
    static asio::awaitable<void> runEventLoop(std::weak_ptr<CodexConnector> weak, std::shared_ptr<EventLoop> loop);
    static asio::awaitable<void> runModelRefresh(std::weak_ptr<CodexConnector> weak);
    asio::awaitable<void> handleEvent(CodexAppServerEvent event);
    asio::awaitable<void> startHere();
    asio::awaitable<void> stopHere();
    asio::awaitable<void> resetLiveThreads();
    void noteServerExited(const CodexProcessExit& exit, std::optional<double> restartingIn);
    void reportStatus(Status status);
    std::int64_t liveCount() const;
    void appendAgentMessageDelta(const std::string& threadId, const std::string& itemId, const std::string& delta);
    void applyItemCompleted(const std::string& threadId, const CodexItem& item);
    void upsertThread(const std::string& threadId, const std::string& projectPath, const std::string& title, TaskOrigin origin);
    asio::awaitable<void> adoptThread(std::string threadId, std::optional<JSONValue> thread);
    void applyThreadSettings(const JSONValue& thread, const std::string& threadId);
    // Applies `change` to the thread, stamping updatedAt when the phone's record changed. False
    // for an unknown thread.
    bool changeThread(const std::string& threadId, const std::function<void(LiveThread&)>& change);
    void trimThreads(const std::string& keep);
    void forgetThread(const std::string& threadId);

    // --- publishing and ownership ---
    asio::awaitable<void> publishThread(std::string threadId);
    asio::awaitable<void> claimThread(std::string threadId);
    asio::awaitable<void> releaseThread(std::string threadId, bool releaseServer);
    asio::awaitable<void> clearPendingRequest(std::string threadId, std::string key);

    // --- replies, questions and models ---
    asio::awaitable<void> declineServerRequest(CodexServerRequest request);
    asio::awaitable<std::optional<CodexServerRequest>> pendingUserInputRequest(std::string threadId);
    asio::awaitable<bool> answerUserInput(CodexServerRequest request, std::string answer);
    asio::awaitable<void> refreshModels();
    void validateModelSelection(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                const std::optional<std::string>& threadId) const;

    // --- phone commands ---
    asio::awaitable<ConnectorOutcome> startHere(std::string projectPath, std::string prompt, ImageFiles images,
                                                ModelSelection model);
    asio::awaitable<ConnectorOutcome> followUpHere(std::string taskId, std::string prompt, ImageFiles images,
                                                   ModelSelection model);
    asio::awaitable<void> ensureThreadLoaded(std::string threadId);
    asio::awaitable<ConnectorOutcome> resolveHere(std::string taskId, std::string key, ApprovalDecision decision,
                                                  std::optional<ApprovalAnswers> answers);
    asio::awaitable<ConnectorOutcome> interruptHere(std::string taskId);
    asio::awaitable<void> deleteThreadHere(std::string taskId);
    asio::awaitable<void> archiveThreadHere(std::string taskId);
    void refuseDuringHandoff() const;
    ConnectorOutcome outcome(const std::string& threadId) const;

    // --- notifications and server requests ---
    asio::awaitable<void> handleNotification(CodexNotification notification);
    // `started`: the thread a thread/started notification carried; read from the server otherwise.
    asio::awaitable<void> adoptNotifiedThread(std::string threadId, std::optional<JSONValue> started);
    asio::awaitable<void> startTurn(std::string threadId, std::optional<std::string> turnId);
    asio::awaitable<void> handleServerRequest(CodexServerRequest request);
    asio::awaitable<bool> autoApproveIfAllowed(std::string threadId, CodexServerRequest request);

    std::shared_ptr<CodexAppServer> server_;
    std::shared_ptr<ConnectorStore> store_;
    Clock* clock_;
    StatusObserver statusObserver_;
    ToolsProvider tools_;
    std::shared_ptr<TaskContextRegistry> registry_;
    const bool sharedDesktop_;

    Threads threads_;
    std::vector<std::string> order_;
    std::map<std::string, std::map<std::string, std::string>> messageBuffers_;
    std::shared_ptr<EventLoop> eventLoop_;
    std::int64_t activeCommands_ = 0;
    bool handoffRequested_ = false;
    Status status_;
    mutable std::mutex statusMutex_;
    Status publishedStatus_;
};

}  // namespace wendro
