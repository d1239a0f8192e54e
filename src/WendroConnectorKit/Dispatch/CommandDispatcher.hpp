#pragma once

// Turns one phone command into work on a connector, the task store or a host service and
// answers it with exactly one command result. Commands for another host are refused; each
// command id runs once (a repeat waits for and gets the first result); at most 200 finished
// commands are remembered, running ones are never forgotten.
//
// The dispatcher is an actor: its tables are touched only on its strand, and every await of a
// handler lets other commands run, which see each other through those tables.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"
#include "WendroConnectorKit/AgentContract/AgentCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/Dispatch/DispatcherStore.hpp"
#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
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

// A refusal or failure of the dispatcher's own code.
struct DispatchFailure : std::exception {
    std::string message;
    std::optional<std::string> taskId{};
    std::optional<FailureDiagnosis> diagnosis{};
    // The dispatcher itself refused (no folder diagnosis is added to such failures).
    bool rejectedByDispatcher = true;
    // The message holds a connector's private text, which log lines withhold.
    bool containsPrivateDetail = false;

    explicit DispatchFailure(std::string messageValue, std::optional<std::string> taskIdValue = std::nullopt,
                             bool rejectedByDispatcherValue = true,
                             std::optional<FailureDiagnosis> diagnosisValue = std::nullopt)
        : message(std::move(messageValue)), taskId(std::move(taskIdValue)), diagnosis(std::move(diagnosisValue)),
          rejectedByDispatcher(rejectedByDispatcherValue) {}
    const char* what() const noexcept override { return message.c_str(); }
};

class CommandDispatcher : public Actor, public CommandHandler, public std::enable_shared_from_this<CommandDispatcher> {
public:
    static constexpr std::size_t rememberedCommandLimit = 200;
    static constexpr std::size_t errorTextLimit = 200;
    static constexpr std::int64_t transcriptLimit = 40;
    static constexpr std::string_view phoneTaskNotSaved =
        "任务已经开始，但没能记到磁盘上（phone-tasks.json 写不进去），请检查磁盘空间";

    using SystemPermissionInspector = std::function<asio::awaitable<std::optional<SystemPermissionNotice>>()>;

    struct Services {
        std::shared_ptr<MessageAttachmentResolving> attachments{};
        std::shared_ptr<AttachmentReceiving> inbox{};
        std::shared_ptr<FileFetching> files{};
        std::shared_ptr<WorkingChangesUploading> changes{};
        std::shared_ptr<WorktreeManaging> worktrees{};
        std::shared_ptr<ConnectorRestarting> restarter{};
    };

    struct Options {
        SystemPermissionInspector systemPermissionInspector{};
        double systemPermissionInspectionTimeout = 10;
        std::optional<DirectoryProbe> directoryProbe{};
        // Required: the dispatcher refuses to be built without one.
        Clock* clock = nullptr;
        // What each agent takes beyond a start and a follow-up; a kind without a row takes none.
        AgentCapabilityTable capabilities{};
    };

    // The first connector (and reader) of each kind is kept.
    static std::shared_ptr<CommandDispatcher> create(const asio::any_io_executor& executor,
                                                     std::shared_ptr<DispatcherStore> store,
                                                     std::vector<std::shared_ptr<TaskConnector>> connectors,
                                                     std::vector<std::shared_ptr<MessageReader>> readers, Services services,
                                                     Options options);

    asio::awaitable<void> setRemoteControl(std::shared_ptr<RemoteControlling> service);
    // Replaces any connector of that kind.
    asio::awaitable<void> registerConnector(std::shared_ptr<TaskConnector> connector);
    // The reader of that kind stays.
    asio::awaitable<void> removeConnector(ConnectorKind kind);
    asio::awaitable<void> registerReader(std::shared_ptr<MessageReader> reader);
    // A failed start only uses an inspector that was not replaced while it ran.
    asio::awaitable<void> setSystemPermissionInspector(SystemPermissionInspector inspector);
    asio::awaitable<std::size_t> rememberedCommandCount();

    // Never fails; every refusal is a result with ok false.
    asio::awaitable<CommandResult> dispatch(Command command);
    asio::awaitable<CommandResult> handleCommand(Command command) override { return dispatch(std::move(command)); }

    // The task id a command addresses (its payload's, for the task-scoped kinds).
    static std::optional<std::string> taskIdOf(const Command& command);
    // A dispatch failure's message, else the error's own non-empty description, else its
    // generic form.
    static std::string errorText(const std::exception_ptr& error);
    // Trimmed; empty refused; kept when it already names `kind`; else prefixed with it.
    static std::string qualifiedTaskId(std::string_view taskId, ConnectorKind kind);
    // The inspector's notice, or none when the limit (negative counts as 0) passes first or the
    // caller is cancelled. A late answer is dropped.
    static asio::awaitable<std::optional<SystemPermissionNotice>> inspectSystemPermission(SystemPermissionInspector inspector,
                                                                                          double timeout, Clock& clock);

    // Throws std::invalid_argument without a store or a clock.
    CommandDispatcher(const asio::any_io_executor& executor, std::shared_ptr<DispatcherStore> store, Services services,
                      Options options);

private:
    struct PendingResult;
    struct Entry {
        std::shared_ptr<PendingResult> pending;
        bool finished = false;
    };
    struct PerformResult {
        std::optional<std::string> taskId{};
        std::int64_t turnEndsBefore = 0;
        bool noTurnMark = true;
        std::optional<std::string> artifactId{};
    };
    struct GuardResult {
        std::string taskId;
        bool ranUnderWendro = false;
    };
    // What a start has settled so far, step by step.
    struct StartPlan {
        ConnectorKind kind = ConnectorKind::codex;
        std::shared_ptr<TaskConnector> connector{};
        std::shared_ptr<MultiAgentConnector> hub{};
        std::string acpAgent{};
        std::optional<std::string> parent{};
        bool wantsWorktree = false;
        ImageFiles images{};
        std::string folder{};
        // A new project's folder, removed again when the start fails.
        std::optional<std::string> createdFolder{};
    };
    using TaskOperation = std::function<asio::awaitable<ConnectorOutcome>(std::shared_ptr<TaskConnector>)>;

    static asio::awaitable<CommandResult> dispatchOnActor(std::shared_ptr<CommandDispatcher> self, Command command);
    static asio::awaitable<void> runCommand(std::weak_ptr<CommandDispatcher> weak, Clock& clock, Command command,
                                            std::shared_ptr<PendingResult> pending);
    static asio::awaitable<CommandResult> awaitResult(std::shared_ptr<PendingResult> pending);
    void pruneEntries();
    asio::awaitable<void> finishEntry(std::string commandId);

    // One answer per payload, so a kind without a handler does not compile.
    asio::awaitable<CommandResult> execute(Command command);
    asio::awaitable<CommandResult> answer(const Command& command, const Command::SetConnectorEnabled& payload);
    asio::awaitable<CommandResult> answer(const Command& command, const Command::RestartConnector& payload);
    // The other kinds perform and are answered alike: ok with what they name, or the failure.
    template <class Payload>
    asio::awaitable<CommandResult> answer(const Command& command, const Payload& payload) {
        return settle(command, perform(command, payload));
    }
    asio::awaitable<CommandResult> settle(const Command& command, asio::awaitable<PerformResult> performing);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::StartTask& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::FollowUp& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::Approve& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::Interrupt& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::FetchMessages& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::FetchFile& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::FetchChanges& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::RemoteControl& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::MergeWorktree& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::DeleteTask& payload);
    asio::awaitable<PerformResult> perform(const Command& command, const Command::RemoveProject& payload);
    asio::awaitable<CommandResult> failureResult(const Command& command, std::exception_ptr error, std::uint64_t generation);
    CommandResult okResult(const Command& command, std::optional<std::string> taskId,
                           std::optional<std::string> artifactId = std::nullopt) const;

    // Lookups the handlers share.
    std::shared_ptr<TaskConnector> connectorFor(ConnectorKind kind) const;
    const AgentCapabilities& capabilitiesOf(ConnectorKind kind) const;
    bool targetOwnsAgentProcess(const Command& command) const;
    bool isMerging(const std::string& taskId, const std::string& folder) const;
    // The path lies at or below a worktree being merged.
    bool blockedByMerge(const std::string& path) const;
    asio::awaitable<std::vector<std::string>> existingWorktrees(std::string projectPath);
    asio::awaitable<std::optional<std::string>> workingFolder(const Command& command);
    // The kind of a phone's task id whose session part is safe to hand on; else a refusal.
    static ConnectorKind kindOfTaskId(const std::string& taskId);

    // Starts (startTask), follow-ups.
    asio::awaitable<PerformResult> startTask(const Command& command);
    asio::awaitable<StartPlan> checkStart(const Command::StartTask& payload);
    asio::awaitable<void> chooseStartFolder(const Command::StartTask& payload, StartPlan& plan);
    // Reserves the folders it starts in (released by the caller), makes the worktree and starts
    // the connector; a worktree made for a start that failed is removed again.
    asio::awaitable<ConnectorOutcome> launchInFolder(const Command::StartTask& payload, StartPlan& plan,
                                                     std::vector<std::string>& reserved);
    asio::awaitable<PerformResult> recordStarted(ConnectorOutcome outcome, StartPlan& plan);
    asio::awaitable<PerformResult> followUp(const Command& command);
    asio::awaitable<ConnectorOutcome> followUpOnConnector(std::shared_ptr<TaskConnector> connector, Command command,
                                                          std::optional<std::string> project,
                                                          std::shared_ptr<std::int64_t> turnEnds);
    std::string validateProjectParent(const std::string& parent, bool supported) const;
    asio::awaitable<std::string> createProjectFolder(std::string name, std::optional<std::string> parent);
    void reserveFolder(const std::string& folder, std::vector<std::string>& reserved);
    void releaseFolders(std::vector<std::string>& reserved);

    // Task-scoped operations.
    asio::awaitable<GuardResult> runOnTaskConnector(std::string taskId, TaskOperation operation);
    asio::awaitable<void> refuseAnotherTasksRequest(Command::Approve payload);
    void decrementActive(const std::string& taskId);

    asio::awaitable<PerformResult> deleteTask(std::string taskId);
    asio::awaitable<PerformResult> mergeWorktree(std::string taskId);
    // Whether a merge of `folder` would cut into work: a task of it or a command for one still runs.
    bool worktreeInUse(const std::string& taskId, const TaskRecord& record, const std::vector<TaskRecord>& tasks,
                       const std::string& folder) const;
    // The merged worktree's tasks leave the list; their connectors archive their sessions.
    asio::awaitable<void> hideMergedTasks(std::string taskId, std::string folder);

    // Messages, files and changes.
    std::pair<std::shared_ptr<MessageReader>, ConnectorKind> readerForTask(const std::string& taskId) const;
    asio::awaitable<void> fetchMessages(std::string taskId, std::optional<std::int64_t> limit);
    asio::awaitable<std::pair<std::vector<Message>, bool>> messagesFrom(std::vector<TranscriptEntry> entries,
                                                                        std::string taskId);
    asio::awaitable<void> publishTaskMessages(std::string taskId, std::vector<Message> messages, bool hasMore);
    asio::awaitable<void> resendConversation(std::string taskId, ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                                             std::int64_t limit);
    static asio::awaitable<void> refreshAfterPendingUploads(std::shared_ptr<MessageAttachmentResolving> attachments,
                                                            std::weak_ptr<CommandDispatcher> weak, std::string taskId,
                                                            ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                                                            std::int64_t limit);
    void startRefreshAfterUploads(const std::string& taskId, ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                                  std::int64_t limit);
    asio::awaitable<ImageFiles> acceptAttachment(const Command& command,
                                                 const std::optional<std::vector<MessageAttachment>>& attachments,
                                                 ConnectorKind kind);
    asio::awaitable<void> fetchFile(Command::FetchFile payload);
    asio::awaitable<std::optional<std::string>> fetchChanges(std::string taskId);

    // Connector restarts.
    asio::awaitable<void> restartConnector(ConnectorRef ref);

    std::shared_ptr<DispatcherStore> store_;
    Clock* clock_;
    AgentCapabilityTable capabilities_;
    std::map<ConnectorKind, std::shared_ptr<TaskConnector>> connectors_;
    std::map<ConnectorKind, std::shared_ptr<MessageReader>> readers_;
    Services services_;
    std::map<std::string, ManagedWorktree> merging_;
    std::map<std::string, std::int64_t> activeTaskCommands_;
    std::set<std::string> deletingTasks_;
    std::map<std::string, std::int64_t> activeStartDirectories_;
    std::shared_ptr<RemoteControlling> remoteControl_;
    std::set<ConnectorRef> restartingConnectors_;
    std::optional<DirectoryProbe> directoryProbe_;
    SystemPermissionInspector systemPermissionInspector_;
    double systemPermissionInspectionTimeout_;
    std::uint64_t systemPermissionGeneration_ = 0;
    std::map<std::string, Entry> entries_;
    std::vector<std::string> order_;
};

}  // namespace wendro
