#pragma once

// The host's one model of every task of every agent, and the only producer of the task
// events and the snapshot that the phone receives.
//
// The store is an actor confined to one executor (the daemon's main context): every
// operation below is a plain synchronous call that must run on that executor, and none of
// them suspends, so each completes without interleaving with another. Its background work
// (delayed file writes, inspections, the end of an event subscription) runs as tasks on the
// same executor that hold the store only weakly.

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
#include <vector>

#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/TaskStore/ArtifactArchive.hpp"
#include "WendroConnectorKit/TaskStore/ChunkedOrder.hpp"
#include "WendroConnectorKit/Runtime/AwaitOn.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/TaskStore/EventSubscription.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Dispatch/OutsideProjectRule.hpp"
#include "WendroConnectorKit/Dispatch/TaskHandle.hpp"
#include "WendroConnectorKit/TaskStore/TaskCutTurns.hpp"
#include "WendroConnectorKit/TaskStore/TaskInspections.hpp"
#include "WendroConnectorKit/TaskStore/TaskListArchives.hpp"
#include "WendroConnectorKit/TaskStore/WorktreeResolver.hpp"
#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ListDismissals.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

// Who drives a task; declared beside the store for its clients.
enum class TaskOwner { observer, live };

// A 128-bit random token of a live owner.
struct OwnerToken {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    static OwnerToken random();
    bool operator==(const OwnerToken&) const = default;
};

// The consumer end of one subscription to the store's events. The buffer keeps the newest
// 256 events not yet taken. Dropping the stream ends the subscription.
class TaskEventStream final : public EventStream {
public:
    static constexpr std::size_t bufferLimit = 256;

    ~TaskEventStream() override;
    TaskEventStream(const TaskEventStream&) = delete;
    TaskEventStream& operator=(const TaskEventStream&) = delete;

    // The next event; none once a later subscription (or the store's end) finished this one.
    asio::awaitable<std::optional<Event>> next() override;
    std::uint64_t droppedCount() const { return channel_->droppedCount(); }

private:
    friend class TaskStore;
    TaskEventStream(std::shared_ptr<Channel<Event>> channel, std::function<void()> onEnd)
        : channel_(std::move(channel)), onEnd_(std::move(onEnd)) {}
    std::shared_ptr<Channel<Event>> channel_;
    std::function<void()> onEnd_;
};

namespace detail {
template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> runOnStore(Body body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        body();
        co_return;
    } else {
        co_return body();
    }
}
}  // namespace detail

class TaskStore : public std::enable_shared_from_this<TaskStore> {
public:
    // For callers on other executors: runs `body` on the store's executor and resumes the
    // caller on its own. Name the body first (g++ 12 mishandles a capturing lambda built in
    // the co_await's own expression):
    //     auto body = [store, record] { return store->upsert(record); };
    //     auto events = co_await store->onStore(std::move(body));
    template <class Body>
    asio::awaitable<std::invoke_result_t<Body&>> onStore(Body body) const {
        return awaitOnIgnoringCancellation(executor_, detail::runOnStore(std::move(body)));
    }

    using SystemPermissionInspector = TaskInspections::SystemPermissionInspector;
    using DirectoryDiagnoser = TaskInspections::DirectoryDiagnoser;

    static constexpr std::chrono::seconds handoffPeriod{30};
    static constexpr std::chrono::seconds notificationWindow{30};
    static constexpr std::chrono::seconds systemPermissionNotificationWindow{600};
    static constexpr std::size_t systemPermissionNotificationLimit = 200;
    static constexpr std::size_t maxArtifactsPerTask = 10;
    static constexpr std::size_t maxArtifactTasks = 200;
    static constexpr std::size_t maxArtifactTitleLength = 80;
    static constexpr std::size_t maxPhoneStartedTasks = 500;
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
        HostIdentity host = HostIdentity::linux();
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
    void setRemoteControlProbe(std::function<bool()> probe) { remoteControlProbe_ = std::move(probe); }
    void setOnRemoteControlNeeded(std::function<void(const std::string&)> handler) {
        onRemoteControlNeeded_ = std::move(handler);
    }

    // --- hidden, phone-started and auto-approved tasks ---
    std::vector<Event> hideTask(std::string_view taskId);
    bool isHidden(std::string_view taskId) const;
    void saveHiddenTasks();
    void notePhoneStarted(std::string_view taskId);
    // A record that a reader of an agent's own store built as a computer session stays the
    // phone's task when the phone started it: origin and controls as the phone task had them.
    void keepPhoneOrigin(TaskRecord& record) const;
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
    bool holdsArtifacts() const { return !artifactsByTask_.empty(); }
    void setOnArtifactRecorded(std::function<void()> handler) { onArtifactRecorded_ = std::move(handler); }
    std::vector<Event> removeExpiredArtifacts();
    void scheduleArtifactSave();
    void flushPendingSaves();
    // At shutdown, before the connectors stop: each phone task whose turn is live now is noted as
    // cut, with what it had streamed, for the next flushPendingSaves to write. From then on, and
    // after a restart, the task shows `interrupted` with that text until a new turn starts.
    void noteCutTurns();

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
    void holdSwitchesUntilSaved() { holdsSwitches_ = true; }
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
    TaskStore(asio::any_io_executor executor, Clock& clock, Configuration configuration);
    void load();

    struct LiveOwnership {
        std::optional<OwnerToken> token;
    };
    struct TurnEnds {
        int count = 0;
        bool notifyAllowed = false;
    };
    struct NotificationKey {
        TaskStatus status = TaskStatus::running;
        std::optional<std::string> requestId;
        bool operator==(const NotificationKey&) const = default;
    };
    struct LastNotified {
        NotificationKey key;
        Clock::WallTime at;
    };

    static NotificationKey notificationKey(const TaskRecord& task);
    std::string nowText() const;
    void publishAll(const std::vector<Event>& events);
    std::vector<TaskRecord> allTasksSortedById() const;
    void redecorateAll();
    // tasks_ changes only through these two, so that newestFirst_ follows it.
    void storeTask(const TaskRecord& record);
    bool eraseTask(const std::string& taskId);
    // Calls `visit` with each task the phone sees, newest first.
    template <class Visit>
    void forEachVisibleTask(Visit&& visit) const;
    std::optional<WorktreeResolver::Resolution> resolveFolder(std::string_view folder) const;
    std::optional<std::pair<std::string, bool>> projectFor(std::string_view folder) const;
    std::vector<Project> normalizedProjects(const std::vector<Project>& projects) const;
    void removeTaskState(const std::string& taskId);
    void writePhoneTasks();
    void writeArtifacts();
    std::vector<std::pair<std::string, std::vector<Artifact>>> dropArtifactEntriesBeyondLimit(
        const std::string* spare);
    static asio::awaitable<void> runDelayedSave(std::weak_ptr<TaskStore> store, std::uint64_t saveId, bool phoneTasks,
                                                std::chrono::duration<double> delay, Clock* clock);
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
    // Each record immutable once stored, so that a snapshot shares it instead of copying it; a
    // change stores a new record.
    std::unordered_map<std::string, TaskList::Shared> tasks_;
    // tasks_ read as (id, record) pairs. Written out rather than a transform view, which clang 14
    // (the fuzzing build) cannot compile over the standard library's containers.
    class TaskRecords {
    public:
        using Map = std::unordered_map<std::string, TaskList::Shared>;
        struct iterator {
            Map::const_iterator at;
            std::pair<const std::string&, const TaskRecord&> operator*() const { return {at->first, *at->second}; }
            iterator& operator++() {
                ++at;
                return *this;
            }
            bool operator!=(const iterator& other) const { return at != other.at; }
        };
        explicit TaskRecords(const Map& map) : map_(map) {}
        iterator begin() const { return {map_.begin()}; }
        iterator end() const { return {map_.end()}; }

    private:
        const Map& map_;
    };
    TaskRecords taskRecords() const { return TaskRecords(tasks_); }
    // The records of tasks_ in the snapshot's order (updatedAt descending, then id), kept as tasks
    // change so that a snapshot sorts nothing. Each entry carries what a snapshot filters and counts
    // by, so that a walk touches no record beyond sharing it.
    struct Ordered {
        TaskList::Shared record;
        TaskSource source;
        bool hasConnectorId;
        explicit Ordered(TaskList::Shared r)
            : record(std::move(r)), source(record->source), hasConnectorId(record->connectorId.has_value()) {}
    };
    struct NewestFirst {
        using is_transparent = void;
        static bool before(const TaskRecord& a, const TaskRecord& b) {
            if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
            return a.id < b.id;
        }
        bool operator()(const Ordered& a, const Ordered& b) const { return before(*a.record, *b.record); }
        bool operator()(const Ordered& a, const TaskRecord& b) const { return before(*a.record, b); }
        bool operator()(const TaskRecord& a, const Ordered& b) const { return before(a, *b.record); }
    };
    ChunkedOrder<Ordered, NewestFirst> newestFirst_;
    std::map<TaskSource, std::vector<Project>> projectsBySource_;
    OutsideProjectRule outsideProjects_;
    std::shared_ptr<WorktreeResolver> worktrees_;
    std::unordered_map<std::string, LastNotified> lastNotified_;
    std::set<TaskSource> syncedSources_;
    std::set<std::string> syncedAcpConnectors_;
    bool holdsSwitches_ = false;
    std::vector<Event> heldSwitchEvents_;
    std::unordered_map<std::string, LiveOwnership> owners_;
    std::unordered_map<std::string, Clock::WallTime> handoffDeadlines_;
    std::shared_ptr<Channel<Event>> eventChannel_;
    std::uint64_t eventSubscription_ = 0;
    TaskInspections inspections_;
    std::unordered_set<std::string> wendroTurns_;
    std::unordered_map<std::string, TurnEnds> turnEnds_;
    std::unordered_map<std::string, FailureDiagnosis> connectorDiagnoses_;
    std::map<std::string, std::vector<StoredArtifact>> artifactsByTask_;
    std::optional<std::filesystem::path> artifactsURL_;
    std::chrono::duration<double> artifactSaveDelay_;
    std::optional<std::uint64_t> pendingArtifactSave_;
    TaskCutTurns cutTurns_;
    TaskTimeMap phoneStarted_;
    std::optional<std::filesystem::path> phoneTasksURL_;
    std::optional<std::uint64_t> pendingPhoneTasksSave_;
    HiddenTasks hidden_;
    bool supportsWorktrees_;
    bool supportsWorkspace_;
    bool supportsConnectorRestart_;
    bool supportsProjectParent_;
    HostIdentity host_;
    AutoApprovedProjects autoApproveProjects_;
    ListDismissals projectDismissals_;
    std::optional<std::filesystem::path> projectDismissalsURL_;
    std::function<bool()> remoteControlProbe_;
    std::function<void(const std::string&)> onRemoteControlNeeded_;
    std::function<void()> onArtifactRecorded_;
    std::uint64_t saveCounter_ = 0;
};

}  // namespace wendro
