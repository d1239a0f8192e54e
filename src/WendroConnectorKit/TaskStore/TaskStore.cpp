#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/TaskStore/HostFileArchive.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreParts.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace wendro {

using namespace storing;

// --- event stream -----------------------------------------------------------------------

std::unique_ptr<TaskEventStream> TaskStore::events() {
    const std::uint64_t number = parts_->events.open();
    auto onEnd = [weak = weak_from_this(), number, executor = executor_] {
        asio::post(executor, [weak, number] {
            if (auto store = weak.lock()) store->parts_->events.end(number);
        });
    };
    return parts_->events.stream(std::move(onEnd));
}

void TaskStore::publishAll(const std::vector<Event>& events) {
    if (!parts_->events.hasSubscriber()) return;
    for (const auto& event : events) {
        const auto* task = event.payload<TaskRecord>();
        if (task && parts_->projectDismissals.isDismissed(*task)) continue;
        parts_->events.send(event);
    }
}

void TaskStore::publishAll(std::vector<Event>&& events) {
    if (!parts_->events.hasSubscriber()) return;
    for (auto& event : events) {
        const auto* task = event.payload<TaskRecord>();
        if (task && parts_->projectDismissals.isDismissed(*task)) continue;
        parts_->events.send(std::move(event));
    }
}

void TaskStore::publish(const Event& event) { publishAll({event}); }

void TaskStore::publishSnapshot() {
    // Moved into the channel: a copy of a large snapshot costs as much as building it.
    auto event = Event::makeSnapshot(makeSnapshot());
    parts_->events.send(std::move(event));
}

// --- construction -----------------------------------------------------------------------

TaskStore::Files TaskStore::Files::inFolder(const std::filesystem::path& dataFolder) {
    return Files{dataFolder / "artifacts.json", dataFolder / "phone-tasks.json", dataFolder / "auto-approve.json",
                 dataFolder / "hidden-tasks.json"};
}

TaskStore::Files TaskStore::Files::defaults() { return inFolder(LocalHookServer::defaultSupportDirectory()); }

std::shared_ptr<TaskStore> TaskStore::make(asio::any_io_executor executor, Clock& clock, Configuration configuration) {
    std::shared_ptr<TaskStore> store(new TaskStore(std::move(executor), clock, std::move(configuration)));
    store->load();
    return store;
}

TaskStore::Parts::Parts(Configuration& c)
    : worktrees(std::move(c.worktrees)),
      inspections(std::move(c.systemPermissionInspector), c.systemPermissionInspectionTimeout, std::move(c.directoryProbe)),
      saves(c.artifactSaveDelay), phoneStarted(std::move(c.files.phoneTasks)), hidden(std::move(c.files.hiddenTasks)),
      autoApproveProjects(std::move(c.files.autoApprove)), artifacts(std::move(c.files.artifacts)) {}

TaskStore::TaskStore(asio::any_io_executor executor, Clock& clock, Configuration c)
    : executor_(std::move(executor)), clock_(clock), connectors_(std::move(c.connectors)), agentNames_(std::move(c.agentNames)),
      identity_(std::move(c.identity)), outsideProjects_(std::move(c.outsideProjects)), supportsWorktrees_(c.supportsWorktrees),
      supportsWorkspace_(c.supportsWorkspace), supportsConnectorRestart_(c.supportsConnectorRestart),
      supportsProjectParent_(c.supportsProjectParent), host_(std::move(c.host)), parts_(std::make_unique<Parts>(c)) {}

void TaskStore::load() {
    parts_->projectDismissals.load(parts_->hidden.file());
    parts_->artifacts.load(clock_.now());
    parts_->phoneStarted.load();
    parts_->cutTurns.load(parts_->phoneStarted.file());
    parts_->autoApproveProjects.load();
    parts_->hidden.load();
}

TaskStore::~TaskStore() {
    parts_->inspections.cancelAll();
    parts_->events.close();
}

std::string TaskStore::nowText() const { return ProtocolJSON::timestamp(clock_.now()); }

// --- snapshot ---------------------------------------------------------------------------

Snapshot TaskStore::makeSnapshot() {
    publishAll(removeExpiredArtifacts());
    Snapshot snapshot;
    snapshot.generatedAt = nowText();
    ConnectorRegistry::TaskCounts counts;
    snapshot.tasks = visibleTasks(counts);

    AgentInfo info;
    info.agentId = identity_.agentId;
    info.name = identity_.name;
    info.platform = host_.platform;
    info.online = true;
    info.lastSeenAt = snapshot.generatedAt;
    info.appVersion = identity_.appVersion;
    if (connectors_) info.connectors = connectors_->connectorInfos(counts);
    info.projectsRoot = outsideProjects_.projectsRoot;
    if (supportsWorktrees_) info.worktrees = true;
    info.capabilities = host_.capabilities;
    if (supportsWorkspace_) info.workspace = true;
    info.canRemoveProjects = true;
    if (supportsConnectorRestart_) info.canRestartConnectors = true;
    if (supportsProjectParent_) info.canChooseProjectParent = true;

    snapshot.agents = {std::move(info)};
    snapshot.projects = projects();
    snapshot.seq = 0;
    return snapshot;
}

// --- reading ----------------------------------------------------------------------------

template <class Visit>
void TaskStore::forEachVisibleTask(Visit&& visit) const {
    std::map<TaskSource, bool> sourceEnabled;
    // Most stores have no dismissals: then a task's own fields are not read at all.
    const bool anyDismissed = parts_->projectDismissals.any();
    parts_->tasks.forEachNewestFirst([&](const TaskTable::Ordered& entry) {
        bool enabled;
        if (entry.source == TaskSource::acp) {
            enabled = isConnectorEnabled(*entry.record);
        } else {
            auto [it, inserted] = sourceEnabled.try_emplace(entry.source, false);
            if (inserted) it->second = isSourceEnabled(entry.source);
            enabled = it->second;
        }
        if (enabled && (!anyDismissed || !parts_->projectDismissals.isDismissed(*entry.record))) visit(entry);
    });
}

TaskList TaskStore::visibleTasks() const {
    ConnectorRegistry::TaskCounts unused;
    return visibleTasks(unused);
}

TaskList TaskStore::visibleTasks(ConnectorRegistry::TaskCounts& counts) const {
    // Shared, not copied: the store never changes a stored record, so the snapshot may outlive
    // the store's next change on its way to the phone.
    std::vector<TaskList::Shared> out;
    out.reserve(parts_->tasks.size());
    // Counted by source where there is no connector id: a lookup by reference compares texts.
    std::map<TaskSource, std::int64_t> bySource;
    forEachVisibleTask([&](const TaskTable::Ordered& entry) {
        if (entry.hasConnectorId) ++counts[entry.record->connectorRef()];
        else ++bySource[entry.source];
        out.push_back(entry.record);
    });
    for (const auto& [source, n] : bySource) counts[ConnectorRef(connectorKind(source), std::nullopt)] += n;
    return TaskList::sharing(std::move(out));
}

std::optional<TaskRecord> TaskStore::task(std::string_view taskId) const {
    const TaskRecord* found = parts_->tasks.find(std::string(taskId));
    if (!found) return std::nullopt;
    return *found;
}

std::vector<TaskRecord> TaskStore::tasks(std::string_view inFolder) const {
    std::string folder(inFolder);
    std::string below = folder == "/" ? "/" : folder + "/";
    std::vector<TaskRecord> out;
    for (const auto& [id, task] : parts_->tasks.records()) {
        auto f = folderOf(task);
        if (f == folder || (hasPrefix(f, below) && f.size() > below.size())) out.push_back(task);
    }
    return out;
}

std::size_t TaskStore::waitingTaskCount() const {
    std::size_t n = 0;
    forEachVisibleTask([&n](const TaskTable::Ordered& entry) {
        const TaskList::Shared& task = entry.record;
        if (task->status == TaskStatus::waitingApproval || task->status == TaskStatus::waitingInput) ++n;
    });
    return n;
}

std::string TaskStore::agentName(const TaskRecord& task) const {
    if (task.source != TaskSource::acp) {
        if (auto named = agentNames_.find(connectorKind(task.source)); named != agentNames_.end()) return named->second;
        return std::string(rawValue(task.source));
    }
    if (!task.connectorId) return "Agent";
    if (connectors_)
        if (auto name = connectors_->acpDisplayName(*task.connectorId)) return *name;
    return *task.connectorId;
}

// --- decoration -------------------------------------------------------------------------

std::optional<WorktreeResolver::Resolution> TaskStore::Parts::resolveFolder(std::string_view folder) const {
    if (!worktrees) return std::nullopt;
    return worktrees->resolve(folder);
}

TaskRecord TaskStore::decorate(const TaskRecord& record) const {
    TaskRecord d = record;
    d.artifacts = taskArtifacts(record.id);
    const bool failed = record.status == TaskStatus::failed;
    d.systemPermission.reset();
    d.diagnosis.reset();
    if (failed) {
        if (const auto* notice = parts_->inspections.systemPermission(record.id)) d.systemPermission = *notice;
        if (auto it = connectorDiagnoses_.find(record.id); it != connectorDiagnoses_.end()) d.diagnosis = it->second;
        else if (const auto* found = parts_->inspections.directoryDiagnosis(record.id)) d.diagnosis = *found;
    }
    const std::string folder = folderOf(record);
    auto resolution = parts_->resolveFolder(folder);
    if (resolution) {
        d.projectPath = resolution->root;
        d.projectName = storetext::lastPathComponent(resolution->root);
        d.worktreePath = folder;
    } else {
        d.projectPath = folder;
        d.worktreePath.reset();
    }
    const bool outside = outsideProjects_.isOutside(d.projectPath);
    d.outsideProject = outside ? std::optional<bool>(true) : std::nullopt;
    // A folder mapped to its project by name alone never inherits automatic approval.
    const bool approves = !outside && parts_->autoApproveProjects.contains(d.projectPath) &&
                          !(resolution && resolution->byNameOnly);
    d.autoApprove = approves ? std::optional<bool>(true) : std::nullopt;
    d.agentId = identity_.agentId;
    return d;
}

void TaskStore::redecorateAll() {
    std::vector<TaskRecord> decorated;
    decorated.reserve(parts_->tasks.size());
    for (const auto& [id, task] : parts_->tasks.records()) decorated.push_back(decorate(task));
    for (const auto& task : decorated) parts_->tasks.store(task);
}

// --- upsert -----------------------------------------------------------------------------

std::vector<Event> TaskStore::upsert(const TaskRecord& record, bool notify) {
    if (!isConnectorEnabled(record)) return {};
    auto events = upsertTask(record, notify);
    publishAll(events);
    return events;
}

void TaskStore::upsertPublishing(const TaskRecord& record, bool notify) {
    if (isConnectorEnabled(record)) publishAll(upsertTask(record, notify));
}

std::vector<Event> TaskStore::upsertTask(const TaskRecord& incoming, bool notify, bool fromList) {
    const std::string prefix = std::string(rawValue(incoming.source)) + ":";
    if (!hasPrefix(incoming.id, prefix)) {
        logger(LogArea::taskstore)
            .warning("丢弃 id 前缀不匹配的任务：", logPublic(incoming.id), "，应以 ", logPublic(prefix), " 开头");
        return {};
    }
    if (parts_->hidden.contains(incoming.id)) return {};
    if (!fromList && (incoming.status == TaskStatus::interrupted || incoming.status == TaskStatus::failed)) {
        const TaskRecord* stored = parts_->tasks.find(incoming.id);
        parts_->cutTurns.noteStop(incoming, stored && isActive(stored->status), clock_.now());
        parts_->cutTurns.keepAtMost(PhoneStartedTasks::maxPhoneStartedTasks);
    }
    // Whatever road a record takes, a cut turn stays cut and the phone's task stays the phone's.
    std::optional<TaskRecord> adjusted = parts_->cutTurns.apply(incoming, fromList);
    if (!adjusted && incoming.origin == TaskOrigin::desktop && parts_->phoneStarted.contains(incoming.id)) adjusted = incoming;
    if (adjusted) keepPhoneOrigin(*adjusted);
    const TaskRecord& record = adjusted ? *adjusted : incoming;
    setConnectorDiagnosis(record);

    TaskRecord decorated = decorate(record);
    // Only what the steps below ask of the record it replaces is kept, not a copy of it.
    std::optional<TaskStatus> previousStatus;
    std::optional<TaskNotifications::NotificationKey> before;
    if (const TaskRecord* stored = parts_->tasks.find(decorated.id)) {
        if (*stored == decorated) return {};
        previousStatus = stored->status;
        if (notify) before = TaskNotifications::notificationKey(*stored);
    }
    if (decorated.status != TaskStatus::failed) clearDiagnostics(decorated.id);
    const std::shared_ptr<const TaskRecord> kept = parts_->tasks.store(std::move(decorated));
    const TaskRecord& d = *kept;
    if (d.origin == TaskOrigin::watch) notePhoneStarted(d.id);

    const bool revived = parts_->projectDismissals.revive(d);

    std::vector<Event> events;
    const bool dismissed = parts_->projectDismissals.isDismissed(d);
    if (!dismissed) events.push_back(Event::makeTaskUpdated(d));
    if (revived) events.push_back(Event::makeSnapshot(makeSnapshot()));

    if (notify && !dismissed && before != TaskNotifications::notificationKey(d))
        if (auto n = notification(d)) events.push_back(Event::makeNotify(std::move(*n)));

    if (d.status == TaskStatus::failed && previousStatus != TaskStatus::failed) startSystemPermissionInspection(d.id);

    if (!isActive(d.status) && (!previousStatus || isActive(*previousStatus))) {
        if (parts_->turnEnds.noteEnd(d.id, notify) && notify && d.status == TaskStatus::failed &&
            !connectorDiagnoses_.count(d.id))
            startDirectoryInspection(d.id, folderOf(d));
    }
    return events;
}

// --- turns cut by a shutdown ------------------------------------------------------------

void TaskStore::noteCutTurns() {
    parts_->cutTurns.startCutting();
    const auto now = clock_.now();
    for (const auto& [id, task] : parts_->tasks.records())
        if (task.origin == TaskOrigin::watch && isActive(task.status)) parts_->cutTurns.note(task, now);
    // Bounded as the phone-started list is.
    parts_->cutTurns.keepAtMost(PhoneStartedTasks::maxPhoneStartedTasks);
}

std::vector<Event> TaskStore::restoredCutTurns(TaskSource source) {
    std::vector<Event> events;
    for (const auto& record : parts_->cutTurns.records())
        if (record.source == source && !parts_->tasks.contains(record.id) && parts_->phoneStarted.contains(record.id) &&
            isConnectorEnabled(record)) {
            auto upserted = upsertTask(record, false, true);
            events.insert(events.end(), std::make_move_iterator(upserted.begin()), std::make_move_iterator(upserted.end()));
        }
    return events;
}

std::vector<Event> TaskStore::restoreCutTurns(TaskSource source) {
    if (!isSourceEnabled(source)) return {};
    // The agent keeps no store yet: it holds none of the tasks.
    listedIds_[source].clear();
    auto events = restoredCutTurns(source);
    publishAll(events);
    return events;
}

// --- merge ------------------------------------------------------------------------------

std::vector<Project> TaskStore::normalizedProjects(const std::vector<Project>& projects) const {
    std::vector<Project> out;
    out.reserve(projects.size());
    for (const auto& p : projects) {
        auto resolution = parts_->resolveFolder(p.path);
        if (p.agentId == identity_.agentId && !resolution) {
            out.push_back(p);
            continue;
        }
        Project n = p;
        n.agentId = identity_.agentId;
        if (resolution) {
            n.path = resolution->root;
            n.name = storetext::lastPathComponent(resolution->root);
        }
        out.push_back(std::move(n));
    }
    return out;
}

std::vector<Event> TaskStore::sync(TaskSource source, const std::vector<TaskRecord>& tasks,
                                   const std::vector<Project>& projects) {
    auto events = mergeSnapshot(source, tasks, projects, {});
    publishAll(events);
    return events;
}

std::vector<Event> TaskStore::syncAcp(const std::vector<TaskRecord>& tasks, const std::vector<Project>& projects,
                                      const std::set<std::string>& connectorIds) {
    auto events = mergeSnapshot(TaskSource::acp, tasks, projects, connectorIds);
    publishAll(events);
    return events;
}

std::vector<Event> TaskStore::mergeSnapshot(TaskSource source, const std::vector<TaskRecord>& tasks,
                                            const std::vector<Project>& projects,
                                            const std::set<std::string>& acpConnectorIds) {
    const bool enabled = isSourceEnabled(source);
    std::vector<Project> incomingProjects = enabled ? normalizedProjects(projects) : std::vector<Project>{};
    std::vector<const TaskRecord*> incoming;
    if (enabled)
        for (const auto& t : tasks)
            if (t.source == source && isConnectorEnabled(t)) incoming.push_back(&t);

    const bool syncedBefore = syncedSources_.count(source) > 0;
    if (enabled) syncedSources_.insert(source);
    else syncedSources_.erase(source);
    if (enabled) listedIds_[source].clear();
    else listedIds_.erase(source);

    std::vector<Event> events;
    std::unordered_set<std::string> incomingIds;
    for (const TaskRecord* t : incoming) {
        incomingIds.insert(t->id);
        listedIds_[source].insert(t->id);
        if (parts_->owners.has(t->id)) continue;
        bool notify = syncedBefore;
        if (source == TaskSource::acp) notify = syncedBefore && syncedAcpConnectors_.count(t->connectorId.value_or(""));
        auto upserted = upsertTask(*t, notify, true);
        events.insert(events.end(), std::make_move_iterator(upserted.begin()), std::make_move_iterator(upserted.end()));
        parts_->owners.endHandoff(t->id);
    }

    // A cut phone task its agent never wrote down comes back from its cut, once the agent's list
    // shows the connector knows its store (so a follow-up finds the task's session where there is one).
    if (enabled) {
        auto restored = restoredCutTurns(source);
        events.insert(events.end(), std::make_move_iterator(restored.begin()), std::make_move_iterator(restored.end()));
    }

    if (source == TaskSource::acp) {
        syncedAcpConnectors_.clear();
        for (const auto& id : acpConnectorIds)
            if (connectors_ && connectors_->isAcpEnabled(id)) syncedAcpConnectors_.insert(id);
    }

    const auto now = clock_.now();
    std::vector<std::string> stale;
    for (const auto& [id, task] : parts_->tasks.records())
        if (task.source == source && !incomingIds.count(id)) stale.push_back(id);
    std::sort(stale.begin(), stale.end());
    for (const auto& id : stale) {
        if (parts_->owners.keepsUnlisted(id, now)) continue;
        // A cut phone task the agent never wrote down stays until the user deletes it.
        if (parts_->cutTurns.holds(id) && parts_->phoneStarted.contains(id)) continue;
        parts_->tasks.erase(id);
        forgetTaskState(id);
        events.push_back(Event::makeTaskRemoved(id));
    }

    auto before = this->projects();
    parts_->projectsBySource[source] = std::move(incomingProjects);
    if (before != this->projects()) events.push_back(Event::makeSnapshot(makeSnapshot()));
    return events;
}

// --- other task operations --------------------------------------------------------------

std::vector<Event> TaskStore::refreshTask(std::string_view taskId) {
    const TaskRecord* stored = parts_->tasks.find(std::string(taskId));
    if (!stored) return {};
    TaskRecord d = decorate(*stored);
    if (d == *stored) return {};
    parts_->tasks.store(d);
    if (!isConnectorEnabled(d)) return {};
    return {Event::makeTaskUpdated(std::move(d))};
}

std::vector<Event> TaskStore::forgetTask(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    clearDiagnostics(taskId);
    parts_->turnEnds.forget(taskId);
    if (!parts_->tasks.erase(taskId)) return {};
    parts_->notifications.forget(taskId);
    parts_->owners.forget(taskId);
    std::vector<Event> events{Event::makeTaskRemoved(taskId)};
    publishAll(events);
    return events;
}

void TaskStore::forgetTaskState(const std::string& taskId) {
    clearDiagnostics(taskId);
    parts_->turnEnds.forget(taskId);
    parts_->notifications.forget(taskId);
    parts_->owners.forget(taskId);
}

void TaskStore::updateAgentId(std::string_view agentId) {
    if (agentId == identity_.agentId) return;
    identity_.agentId = std::string(agentId);
    reconcileSystemPermissions();
    parts_->inspections.resetDirectories();
    parts_->turnEnds.clearWendroTurns();
    redecorateAll();
    for (auto& [source, list] : parts_->projectsBySource) list = normalizedProjects(list);
}

}  // namespace wendro
