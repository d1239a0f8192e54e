#pragma once

// The host's one model of every task of every agent, and the only producer of the task
// events and the snapshot that the phone receives.
//
// The store is an actor confined to one executor (the daemon's main context): every
// operation below is a plain synchronous call that must run on that executor, and none of
// them suspends, so each completes without interleaving with another. Its background work
// (delayed file writes, inspections, the end of an event subscription) runs as tasks on the
// same executor that hold the store only weakly.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/CommandResult.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/TaskStore/OutsideProjectRule.hpp"
#include "WendroConnectorKit/TaskStore/OwnerToken.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendro {

class Clock;
struct Command;
struct Event;
struct Notify;
struct Project;
struct Snapshot;
class TaskEventStream;
class TaskList;
class WorktreeResolver;

// Who drives a task; declared beside the store for its clients.
enum class TaskOwner { observer, live };

class TaskStore : public std::enable_shared_from_this<TaskStore> {
public:
    // For callers on other executors: runs `body` on the store's executor and resumes the
    // caller on its own. Name the body first (g++ 12 mishandles a capturing lambda built in
    // the co_await's own expression):
    //     auto body = [store, record] { return store->upsert(record); };
    //     auto events = co_await store->onStore(std::move(body));
    template <class Body>
    asio::awaitable<std::invoke_result_t<Body&>> onStore(Body body) const {
        return callOn(executor_, std::move(body));
    }

    using SystemPermissionInspector = std::function<asio::awaitable<std::optional<SystemPermissionNotice>>()>;
    // Checks a task folder within its own time limit: a diagnosis when the folder is missing
    // or access is denied, none when it is fine (the directory probe's diagnose).
    using DirectoryDiagnoser = std::function<asio::awaitable<std::optional<FailureDiagnosis>>(std::string folder)>;

    static constexpr std::chrono::seconds systemPermissionNotificationWindow{600};
    static constexpr std::size_t systemPermissionNotificationLimit = 200;
    static constexpr std::size_t maxProjects = 30;

    // The host files in one data folder.
    struct Files {
        std::optional<std::filesystem::path> artifacts;
        std::optional<std::filesystem::path> phoneTasks;
        std::optional<std::filesystem::path> autoApprove;
        std::optional<std::filesystem::path> hiddenTasks;
        static Files inFolder(const std::filesystem::path& dataFolder);
        // In the host's data folder ($XDG_DATA_HOME/wendro, else ~/.local/share/wendro).
        static Files defaults();
    };

    struct Configuration {
        AgentIdentity identity;
        HostIdentity host = HostIdentity::thisComputer();
        std::shared_ptr<ConnectorRegistry> connectors;
        // What notifications call each built-in agent, from the table of agents; an ACP agent goes
        // by its registry name.
        std::map<ConnectorKind, std::string> agentNames;
        Files files;
        bool supportsWorktrees = false;
        bool supportsWorkspace = false;
        bool supportsConnectorRestart = false;
        bool supportsProjectParent = false;
        OutsideProjectRule outsideProjects;
        std::shared_ptr<WorktreeResolver> worktrees;
        SystemPermissionInspector systemPermissionInspector;
        DirectoryDiagnoser directoryProbe;
        std::chrono::duration<double> artifactSaveDelay{1.0};
        std::chrono::duration<double> systemPermissionInspectionTimeout{10.0};
    };

    // Loads the host files that are given; publishes nothing; never fails.
    static std::shared_ptr<TaskStore> make(asio::any_io_executor executor, Clock& clock, Configuration configuration);
    ~TaskStore();

    TaskStore(const TaskStore&) = delete;
    TaskStore& operator=(const TaskStore&) = delete;

    struct ArtifactChange {
        std::vector<Event> events;
        std::vector<Artifact> displaced;
    };
    struct ArtifactRemoval {
        std::vector<Event> events;
        std::vector<Artifact> remaining;  // the task's artifacts after the removal
    };
    struct SetConnectorEnabledOutcome {
        CommandResult result;
        std::vector<Event> events;
    };

    // --- model, events and snapshot ---
    const AgentIdentity& identity() const { return identity_; }
    const std::shared_ptr<ConnectorRegistry>& connectors() const { return connectors_; }
    bool supportsProjectParent() const { return supportsProjectParent_; }
    const asio::any_io_executor& executor() const { return executor_; }

    std::unique_ptr<TaskEventStream> events();
    void publish(const Event& event);
    void publishSnapshot();
    Snapshot makeSnapshot();

    std::vector<Event> sync(TaskSource source, const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects);
    std::vector<Event> syncAcp(const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects,
                               const std::set<std::string>& connectorIds);
    std::vector<Event> mergeSnapshot(TaskSource source, const std::vector<TaskRecord>& tasks,
                                     const std::vector<Project>& projects, const std::set<std::string>& acpConnectorIds);
    std::vector<Event> upsert(const TaskRecord& record, bool notify = true);
    // The same for a caller that reads none of the events: they are moved to the subscriber.
    void upsertPublishing(const TaskRecord& record, bool notify = true);
    // `fromList`: the record comes from a source's full list (a reader of the agent's own store).
    std::vector<Event> upsertTask(const TaskRecord& record, bool notify, bool fromList = false);
    TaskRecord decorate(const TaskRecord& record) const;
    TaskList visibleTasks() const;
    // With the tasks' counts by connector, in the same walk.
    TaskList visibleTasks(ConnectorRegistry::TaskCounts& counts) const;
    std::optional<TaskRecord> task(std::string_view taskId) const;
    std::vector<TaskRecord> tasks(std::string_view inFolder) const;
    std::vector<Event> refreshTask(std::string_view taskId);
    std::vector<Event> forgetTask(std::string_view taskId);
    std::size_t waitingTaskCount() const;
    void updateAgentId(std::string_view agentId);
    std::string agentName(const TaskRecord& task) const;

    // --- live ownership, turn ends, notifications ---
    bool hasLiveOwner(std::string_view taskId) const;
    // With `keepExisting`, an owner already recorded stays whatever the token. True when the task
    // had no owner before.
    bool takeLiveOwnership(std::string_view taskId, std::optional<OwnerToken> token, bool keepExisting = false);
    struct ReleaseOptions {
        bool force = false;      // remove the owner whatever its token
        bool republish = false;  // re-decorate the stored task and publish it when that changed it
    };
    void releaseLiveOwnership(std::string_view taskId, std::optional<OwnerToken> token, ReleaseOptions options);
    void releaseLiveOwnership(std::string_view taskId, std::optional<OwnerToken> token) {
        releaseLiveOwnership(taskId, token, ReleaseOptions{});
    }
    int turnEndCount(std::string_view taskId) const;
    void markWendroTurn(std::string_view taskId, int turnEndsBefore);
    std::optional<Notify> notification(const TaskRecord& task);
    void setRemoteControlProbe(std::function<bool()> probe);
    void setOnRemoteControlNeeded(std::function<void(const std::string&)> handler);

    // --- hidden, phone-started and auto-approved tasks ---
    std::vector<Event> hideTask(std::string_view taskId);
    bool isHidden(std::string_view taskId) const;
    // A phone task held only by its cut or failed turn: its agent's latest list (or its absent
    // store) has no session of it, so deleting it is the host's alone.
    bool keptOnlyByHost(std::string_view taskId) const;
    void saveHiddenTasks();
    void notePhoneStarted(std::string_view taskId);
    // Notes the task and writes phone-tasks.json at once (a pending write goes with it); false
    // when the file could not be written.
    bool savePhoneStarted(std::string_view taskId);
    std::vector<TaskRecord> phoneStartedTasks() const;
    std::vector<Event> setAutoApprove(bool enabled, std::string_view projectPath);
    bool isAutoApproved(std::string_view project) const;
    bool autoApproves(std::string_view taskId, std::optional<std::string_view> projectPath) const;

    // --- projects, folders and dismissals ---
    const std::string& homeDirectory() const { return outsideProjects_.homeDirectory; }
    const std::optional<std::string>& projectsRoot() const { return outsideProjects_.projectsRoot; }
    std::vector<Event> setAgentWorkspace(std::optional<std::string> path, TaskSource source);
    std::vector<Event> setProjectsRoot(std::optional<std::string> root);
    std::optional<std::string> projectPath(std::string_view forFolder) const;
    // Throws ConnectorError "本机没有这个项目", or the file error of the save.
    void removeProject(const std::string& path);
    void saveProjectDismissals();
    std::vector<std::string> worktreePaths(std::string_view ofProject) const;
    std::vector<Project> projects() const;

    // --- artifacts ---
    ArtifactChange recordArtifact(Artifact artifact, std::string_view taskId, std::optional<std::string> origin);
    ArtifactRemoval removeArtifact(std::string_view taskId, std::string_view artifactId);
    std::vector<Artifact> artifacts(std::string_view forTask) const;
    std::optional<std::vector<Artifact>> taskArtifacts(std::string_view forTask) const;
    std::vector<Event> expireArtifacts();
    // Whether any task holds an artifact (one may expire), and who hears of each new one.
    bool holdsArtifacts() const;
    void setOnArtifactRecorded(std::function<void()> handler);
    std::vector<Event> removeExpiredArtifacts();
    void scheduleArtifactSave();
    void flushPendingSaves();
    // At shutdown, before the connectors stop: each phone task whose turn is live now is noted as
    // cut, with what it had streamed, for the next flushPendingSaves to write. From then on, and
    // after a restart, the task shows `interrupted` with that text until a new turn starts.
    void noteCutTurns();
    // The source's agent keeps no store yet (never run, or a run that failed before it wrote
    // one): its cut phone tasks come back all the same. Publishes and returns their events.
    std::vector<Event> restoreCutTurns(TaskSource source);

    // --- connector enablement and diagnoses ---
    bool isSourceEnabled(TaskSource source) const;
    bool isConnectorEnabled(const TaskRecord& task) const;
    std::vector<Event> applyConnectorEnabled(ConnectorKind kind, bool enabled);
    std::vector<Event> setConnector(ConnectorKind kind, bool enabled);
    std::vector<Event> applyAcpAgentEnabled(const std::string& agentId, bool enabled);
    std::vector<Event> setAcpAgent(const std::string& agentId, bool enabled);
    SetConnectorEnabledOutcome handleSetConnectorEnabled(const Command& command);
    // From now on a phone's switch is published only by publishHeldSwitches(), which its host calls
    // once the switch is saved; the snapshot it sends then is built afresh.
    void holdSwitchesUntilSaved();
    void publishHeldSwitches();
    void setConnectorDiagnosis(const TaskRecord& task);
    void clearDiagnostics(std::string_view taskId);

    // --- system-permission notices and inspections ---
    void setSystemPermissionInspector(SystemPermissionInspector inspector);
    std::vector<Event> reconcileSystemPermissions();
    void startSystemPermissionInspection(const std::string& taskId);
    void finishSystemPermissionInspection(std::optional<SystemPermissionNotice> notice, const std::string& taskId,
                                          std::uint64_t inspectionId);
    void startDirectoryInspection(const std::string& taskId, const std::string& folder);
    void finishDirectoryInspection(std::optional<FailureDiagnosis> diagnosis, const std::string& taskId,
                                   std::uint64_t inspectionId);
    void reportSystemPermission(const SystemPermissionNotice& notice, std::optional<std::string> taskId,
                                std::string_view agentId);
    std::optional<Notify> systemPermissionNotification(const SystemPermissionNotice& notice, const std::string& taskId);

private:
    // The pieces the store composes (TaskStoreParts.hpp), behind a pointer so that the store's
    // users do not compile them.
    struct Parts;

    TaskStore(asio::any_io_executor executor, Clock& clock, Configuration configuration);
    void load();

    std::string nowText() const;
    // A record built as a computer session (a reader of an agent's own store, a connector that
    // forgot over a restart) stays the phone's task when the phone started it: origin and
    // controls as the phone task had them. The upsert applies it to every record.
    void keepPhoneOrigin(TaskRecord& record) const;
    void publishAll(const std::vector<Event>& events);
    void publishAll(std::vector<Event>&& events);
    void redecorateAll();
    // Calls `visit` with each task the phone sees, newest first.
    template <class Visit>
    void forEachVisibleTask(Visit&& visit) const;
    std::optional<std::pair<std::string, bool>> projectFor(std::string_view folder) const;
    std::vector<Project> normalizedProjects(const std::vector<Project>& projects) const;
    // Everything kept about a task beside its record, dropped when the record goes.
    void forgetTaskState(const std::string& taskId);
    std::vector<Event> restoredCutTurns(TaskSource source);
    static asio::awaitable<void> runSystemPermissionInspection(std::weak_ptr<TaskStore> store,
                                                               SystemPermissionInspector inspector,
                                                               std::chrono::duration<double> limit, Clock* clock,
                                                               std::string taskId, std::uint64_t id);
    static asio::awaitable<void> runDirectoryInspection(std::weak_ptr<TaskStore> store, DirectoryDiagnoser probe,
                                                        std::string folder, std::string taskId, std::uint64_t id);

    asio::any_io_executor executor_;
    Clock& clock_;

    std::shared_ptr<ConnectorRegistry> connectors_;
    std::map<ConnectorKind, std::string> agentNames_;
    AgentIdentity identity_;
    OutsideProjectRule outsideProjects_;
    std::set<TaskSource> syncedSources_;
    // The ids in each source's latest list; no entry while the source has not been read.
    std::map<TaskSource, std::unordered_set<std::string>> listedIds_;
    std::set<std::string> syncedAcpConnectors_;
    std::unordered_map<std::string, FailureDiagnosis> connectorDiagnoses_;
    bool supportsWorktrees_;
    bool supportsWorkspace_;
    bool supportsConnectorRestart_;
    bool supportsProjectParent_;
    HostIdentity host_;
    // Last: the handlers its notifications and artifacts hold go first at the store's end.
    std::unique_ptr<Parts> parts_;
};

}  // namespace wendro
