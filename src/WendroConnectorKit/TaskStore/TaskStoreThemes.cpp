// The task store's themes around the task model: live ownership and notifications, hidden,
// phone-started and auto-approved tasks, projects, artifacts, connector enablement and the
// inspections of failed tasks.

#include <algorithm>
#include <utility>

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorError.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

namespace wendro {
namespace {

std::string folderOf(const TaskRecord& task) { return task.worktreePath ? *task.worktreePath : task.projectPath; }

bool hasPrefix(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

template <class Map>
void eraseWithPrefix(Map& map, std::string_view prefix) {
    for (auto it = map.begin(); it != map.end();) {
        if (hasPrefix(it->first, prefix)) it = map.erase(it);
        else ++it;
    }
}

void append(std::vector<Event>& to, std::vector<Event> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// --- live ownership ---------------------------------------------------------------------

bool TaskStore::hasLiveOwner(std::string_view taskId) const { return owners_.count(std::string(taskId)) > 0; }

bool TaskStore::takeLiveOwnership(std::string_view taskIdView, std::optional<OwnerToken> token, bool keepExisting) {
    std::string taskId(taskIdView);
    if (hidden_.count(taskId)) return false;
    auto it = owners_.find(taskId);
    const bool owned = it != owners_.end();
    if (token && !(keepExisting && owned)) owners_[taskId] = LiveOwnership{token};
    else if (!owned) owners_[taskId] = LiveOwnership{std::nullopt};
    handoffDeadlines_.erase(taskId);
    return !owned;
}

void TaskStore::releaseLiveOwnership(std::string_view taskIdView, std::optional<OwnerToken> token,
                                     ReleaseOptions options) {
    std::string taskId(taskIdView);
    auto it = owners_.find(taskId);
    if (it == owners_.end()) return;
    const bool allowed = options.force || !it->second.token || (token && *token == *it->second.token);
    if (!allowed) return;
    owners_.erase(it);
    if (tasks_.count(taskId)) handoffDeadlines_[taskId] = clock_.now() + handoffPeriod;
    if (options.republish) publishAll(refreshTask(taskId));
}

int TaskStore::turnEndCount(std::string_view taskId) const {
    auto it = turnEnds_.find(std::string(taskId));
    return it == turnEnds_.end() ? 0 : it->second.count;
}

void TaskStore::markWendroTurn(std::string_view taskIdView, int turnEndsBefore) {
    std::string taskId(taskIdView);
    auto ends = turnEnds_.find(taskId);
    if (ends != turnEnds_.end() && ends->second.count > turnEndsBefore) {
        // The turn ended while the connector was being called.
        if (!ends->second.notifyAllowed) return;
        auto it = tasks_.find(taskId);
        if (it == tasks_.end() || it->second->status != TaskStatus::failed || !isConnectorEnabled(*it->second)) return;
        if (connectorDiagnoses_.count(taskId) || directoryDiagnoses_.count(taskId) || directoryInspections_.count(taskId))
            return;
        startDirectoryInspection(taskId, folderOf(*it->second));
        return;
    }
    wendroTurns_.insert(taskId);
}

std::optional<Notify> TaskStore::notification(const TaskRecord& t) {
    const auto key = notificationKey(t);
    const auto now = clock_.now();
    if (auto it = lastNotified_.find(t.id);
        it != lastNotified_.end() && it->second.key == key && now - it->second.at < notificationWindow)
        return std::nullopt;
    const std::string name = agentName(t);
    std::optional<Notify> result;
    switch (t.status) {
    case TaskStatus::running:
    case TaskStatus::interrupted:
    case TaskStatus::idle:
        return std::nullopt;
    case TaskStatus::waitingApproval:
        if (!t.pendingRequest) return std::nullopt;
        result = Notify::taskApproval(t.id, t.pendingRequest->id, name + " 等待审批", t.pendingRequest->summary);
        break;
    case TaskStatus::waitingInput: {
        const bool remote = remoteControlProbe_ && remoteControlProbe_();
        std::string body;
        if (remote) body = "电脑上有个密码框在等着填，可以直接在手机上操作电脑";
        else if (t.pendingRequest) body = t.pendingRequest->question ? *t.pendingRequest->question : t.pendingRequest->summary;
        else body = t.title;
        result = Notify::taskInput(t.id, name + " 在等你回答", std::move(body));
        if (remote && onRemoteControlNeeded_) onRemoteControlNeeded_(t.id);
        break;
    }
    case TaskStatus::completed:
        result = Notify::taskDone(t.id, name + " 任务完成", t.lastMessage ? *t.lastMessage : t.title);
        break;
    case TaskStatus::failed:
        result = Notify::taskFailed(t.id, name + " 任务失败", t.lastMessage ? *t.lastMessage : t.title);
        break;
    }
    lastNotified_[t.id] = LastNotified{key, now};
    return result;
}

// --- hidden, phone-started and auto-approved tasks --------------------------------------

void TaskStore::writeHidden() {
    if (hiddenTasksURL_) HiddenTaskArchive::save(hidden_, *hiddenTasksURL_);
}
void TaskStore::writePhoneTasks() {
    if (phoneTasksURL_) PhoneTaskArchive::save(phoneStarted_, *phoneTasksURL_);
}
void TaskStore::writeArtifacts() {
    if (artifactsURL_) ArtifactArchive::save(artifactsByTask_, *artifactsURL_);
}
void TaskStore::writeAutoApprove() {
    if (autoApproveURL_) AutoApproveArchive::save(autoApproveProjects_, *autoApproveURL_);
}

std::vector<Event> TaskStore::hideTask(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    hidden_[taskId] = nowText();
    hidden_ = HiddenTaskArchive::prune(std::move(hidden_), HiddenTaskArchive::maxEntries);
    writeHidden();
    if (artifactsByTask_.erase(taskId)) scheduleArtifactSave();
    if (tasks_.count(taskId)) return forgetTask(taskId);
    owners_.erase(taskId);
    handoffDeadlines_.erase(taskId);
    wendroTurns_.erase(taskId);
    turnEnds_.erase(taskId);
    clearDiagnostics(taskId);
    std::vector<Event> events{Event::makeTaskRemoved(taskId)};
    publishAll(events);
    return events;
}

bool TaskStore::isHidden(std::string_view taskId) const { return hidden_.count(std::string(taskId)) > 0; }

void TaskStore::saveHiddenTasks() { writeHidden(); }

void TaskStore::notePhoneStarted(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    if (phoneStarted_.count(taskId)) return;
    phoneStarted_[taskId] = nowText();
    phoneStarted_ = PhoneTaskArchive::prune(std::move(phoneStarted_), maxPhoneStartedTasks);
    if (!phoneTasksURL_ || pendingPhoneTasksSave_) return;
    pendingPhoneTasksSave_ = ++saveCounter_;
    spawnTask(executor_, "taskstore.phone-tasks-save",
              runDelayedSave(weak_from_this(), *pendingPhoneTasksSave_, true, artifactSaveDelay_, &clock_));
}

void TaskStore::keepPhoneOrigin(TaskRecord& record) const {
    if (record.origin != TaskOrigin::desktop || !phoneStarted_.count(record.id)) return;
    record.origin = TaskOrigin::watch;
    record.controllable = true;
}

bool TaskStore::savePhoneStarted(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    if (!phoneStarted_.count(taskId)) {
        phoneStarted_[taskId] = nowText();
        phoneStarted_ = PhoneTaskArchive::prune(std::move(phoneStarted_), maxPhoneStartedTasks);
    }
    if (!phoneTasksURL_) return true;
    pendingPhoneTasksSave_.reset();  // the scheduled write finds nothing left to do
    return PhoneTaskArchive::save(phoneStarted_, *phoneTasksURL_);
}

std::vector<TaskRecord> TaskStore::phoneStartedTasks() const {
    std::vector<TaskRecord> out;
    for (const auto& task : visibleTasks())
        if (phoneStarted_.count(task.id)) out.push_back(task);
    return out;
}

std::vector<Event> TaskStore::setAutoApprove(bool enabled, std::string_view projectPath) {
    std::string path(projectPath);
    if (path.empty()) return {};
    const bool present = autoApproveProjects_.count(path) > 0;
    if (present == enabled) return {};
    if (enabled) autoApproveProjects_.insert(path);
    else autoApproveProjects_.erase(path);
    writeAutoApprove();
    redecorateAll();
    std::vector<Event> events{Event::makeSnapshot(makeSnapshot())};
    publishAll(events);
    return events;
}

bool TaskStore::isAutoApproved(std::string_view project) const {
    return autoApproveProjects_.count(std::string(project)) > 0;
}

bool TaskStore::autoApproves(std::string_view taskId, std::optional<std::string_view> projectPath) const {
    if (auto it = tasks_.find(std::string(taskId)); it != tasks_.end()) return it->second->autoApprove == true;
    if (!projectPath) return false;
    auto project = projectFor(*projectPath);
    return project && !project->second && autoApproveProjects_.count(project->first);
}

// --- projects, folders and dismissals ---------------------------------------------------

std::optional<std::pair<std::string, bool>> TaskStore::projectFor(std::string_view folder) const {
    std::string trimmed(UnicodeText::trimmed(folder));
    if (trimmed.empty()) return std::nullopt;
    bool byNameOnly = false;
    if (auto resolution = resolveFolder(trimmed)) {
        trimmed = resolution->root;
        byNameOnly = resolution->byNameOnly;
    }
    if (outsideProjects_.isOutside(trimmed)) return std::nullopt;
    return std::make_pair(trimmed, byNameOnly);
}

std::optional<std::string> TaskStore::projectPath(std::string_view forFolder) const {
    auto project = projectFor(forFolder);
    if (!project) return std::nullopt;
    return project->first;
}

std::vector<Project> TaskStore::projects() const {
    std::map<std::string, Project> collected;
    for (const auto& [source, list] : projectsBySource_) {
        if (!isSourceEnabled(source)) continue;
        for (const auto& p : list) {
            if (outsideProjects_.isOutside(p.path) || projectDismissals_.containsProject(p.agentId, p.path)) continue;
            auto [it, inserted] = collected.try_emplace(p.id(), p);
            if (!inserted && p.lastUsedAt > it->second.lastUsedAt) it->second = p;
        }
    }
    std::vector<Project> out;
    out.reserve(collected.size());
    for (auto& [id, p] : collected) out.push_back(std::move(p));
    std::stable_sort(out.begin(), out.end(), [](const Project& a, const Project& b) {
        if (a.lastUsedAt != b.lastUsedAt) return a.lastUsedAt > b.lastUsedAt;
        return a.id() < b.id();
    });
    if (out.size() > maxProjects) out.resize(maxProjects);
    for (auto& p : out) p.autoApprove = autoApproveProjects_.count(p.path) ? std::optional<bool>(true) : std::nullopt;
    return out;
}

std::vector<std::string> TaskStore::worktreePaths(std::string_view ofProject) const {
    std::set<std::string> paths;
    for (const auto& [id, task] : taskRecords())
        if (task.projectPath == ofProject && isSourceEnabled(task.source) && !hidden_.count(id) && task.worktreePath)
            paths.insert(*task.worktreePath);
    return {paths.begin(), paths.end()};
}

void TaskStore::saveProjectDismissals() {
    if (!projectDismissalsURL_) return;
    AtomicFile::write(*projectDismissalsURL_, ProtocolJSON::encode(projectDismissals_));
}

void TaskStore::removeProject(const std::string& path) {
    const std::string agentId = identity_.agentId;
    if (projectDismissals_.containsProject(agentId, path)) return;
    std::vector<TaskRecord> collected;
    for (const auto& [id, task] : taskRecords())
        if (task.projectPath == path && task.outsideProject != true) collected.push_back(task);
    std::optional<Project> found;
    for (auto& p : projects())
        if (p.path == path) {
            found = std::move(p);
            break;
        }
    if ((!found && collected.empty()) || outsideProjects_.isOutside(path)) throw ConnectorError("本机没有这个项目");
    std::string lastUsed;
    if (found) {
        lastUsed = found->lastUsedAt;
    } else {
        for (const auto& t : collected) lastUsed = std::max(lastUsed, t.updatedAt);
    }
    std::vector<TaskRecord> own;
    for (auto& t : collected)
        if (t.agentId == agentId) own.push_back(std::move(t));
    auto previous = projectDismissals_;
    projectDismissals_.dismissProject(agentId, path, own, lastUsed);
    try {
        saveProjectDismissals();
    } catch (...) {
        projectDismissals_ = std::move(previous);
        throw;
    }
    publishSnapshot();
}

std::vector<Event> TaskStore::setAgentWorkspace(std::optional<std::string> path, TaskSource source) {
    auto& workspaces = outsideProjects_.agentWorkspaces;
    auto it = workspaces.find(source);
    if (path ? (it != workspaces.end() && it->second == *path) : it == workspaces.end()) return {};
    auto tasksBefore = visibleTasks();
    auto projectsBefore = projects();
    if (path) workspaces[source] = *path;
    else workspaces.erase(source);
    redecorateAll();
    if (visibleTasks() == tasksBefore && projects() == projectsBefore) return {};
    std::vector<Event> events{Event::makeSnapshot(makeSnapshot())};
    publishAll(events);
    return events;
}

std::vector<Event> TaskStore::setProjectsRoot(std::optional<std::string> root) {
    if (root == outsideProjects_.projectsRoot) return {};
    outsideProjects_.projectsRoot = std::move(root);
    redecorateAll();
    std::vector<Event> events{Event::makeSnapshot(makeSnapshot())};
    publishAll(events);
    return events;
}

// --- artifacts --------------------------------------------------------------------------

std::vector<std::pair<std::string, std::vector<Artifact>>> TaskStore::dropArtifactEntriesBeyondLimit(
    const std::string* spare) {
    std::vector<std::pair<std::string, std::vector<Artifact>>> dropped;
    if (artifactsByTask_.size() <= maxArtifactTasks) return dropped;
    std::vector<std::pair<std::string, std::string>> order;  // (newest createdAt, task id)
    for (const auto& [id, list] : artifactsByTask_) {
        if (spare && id == *spare) continue;
        order.emplace_back(list.empty() ? std::string() : list.front().artifact.createdAt, id);
    }
    std::sort(order.begin(), order.end());
    std::size_t excess = artifactsByTask_.size() - maxArtifactTasks;
    for (std::size_t i = 0; i < excess && i < order.size(); ++i) {
        auto it = artifactsByTask_.find(order[i].second);
        std::vector<Artifact> artifacts;
        for (auto& s : it->second) artifacts.push_back(std::move(s.artifact));
        dropped.emplace_back(it->first, std::move(artifacts));
        artifactsByTask_.erase(it);
    }
    return dropped;
}

TaskStore::ArtifactChange TaskStore::recordArtifact(Artifact artifact, std::string_view taskIdView,
                                                    std::optional<std::string> origin) {
    std::string taskId(taskIdView);
    if (UnicodeText::characterCount(artifact.title) > maxArtifactTitleLength)
        artifact.title = std::string(UnicodeText::characterPrefix(artifact.title, maxArtifactTitleLength));
    ArtifactChange change;
    std::vector<StoredArtifact> list;
    if (auto it = artifactsByTask_.find(taskId); it != artifactsByTask_.end()) list = std::move(it->second);
    std::vector<StoredArtifact> kept;
    kept.reserve(list.size() + 1);
    kept.push_back(StoredArtifact{artifact, origin});
    for (auto& s : list) {
        if (s.artifact.id == artifact.id) continue;  // replaced silently
        if (origin && s.artifact.kind == ArtifactKind::preview && s.origin == origin) {
            change.displaced.push_back(std::move(s.artifact));
            continue;
        }
        kept.push_back(std::move(s));
    }
    if (kept.size() > maxArtifactsPerTask) {
        for (std::size_t i = maxArtifactsPerTask; i < kept.size(); ++i) change.displaced.push_back(kept[i].artifact);
        kept.resize(maxArtifactsPerTask);
    }
    artifactsByTask_[taskId] = std::move(kept);
    auto dropped = dropArtifactEntriesBeyondLimit(&taskId);
    for (auto& [id, artifacts] : dropped)
        change.displaced.insert(change.displaced.end(), artifacts.begin(), artifacts.end());

    append(change.events, refreshTask(taskId));
    for (auto& [id, artifacts] : dropped) append(change.events, refreshTask(id));
    scheduleArtifactSave();
    publishAll(change.events);
    if (onArtifactRecorded_) onArtifactRecorded_();
    return change;
}

TaskStore::ArtifactRemoval TaskStore::removeArtifact(std::string_view taskIdView, std::string_view artifactId) {
    std::string taskId(taskIdView);
    ArtifactRemoval removal;
    auto it = artifactsByTask_.find(taskId);
    if (it == artifactsByTask_.end()) return removal;
    auto& list = it->second;
    auto newEnd = std::remove_if(list.begin(), list.end(), [&](const StoredArtifact& s) { return s.artifact.id == artifactId; });
    if (newEnd == list.end()) {
        removal.remaining = artifacts(taskId);
        return removal;
    }
    list.erase(newEnd, list.end());
    if (list.empty()) artifactsByTask_.erase(it);
    removal.events = refreshTask(taskId);
    scheduleArtifactSave();
    publishAll(removal.events);
    removal.remaining = artifacts(taskId);
    return removal;
}

std::vector<Artifact> TaskStore::artifacts(std::string_view forTask) const {
    std::vector<Artifact> out;
    if (auto it = artifactsByTask_.find(std::string(forTask)); it != artifactsByTask_.end())
        for (const auto& s : it->second) out.push_back(s.artifact);
    return out;
}

std::optional<std::vector<Artifact>> TaskStore::taskArtifacts(std::string_view forTask) const {
    auto list = artifacts(forTask);
    if (list.empty()) return std::nullopt;
    return list;
}

std::vector<Event> TaskStore::removeExpiredArtifacts() {
    const auto now = clock_.now();
    std::vector<std::string> changed;
    for (auto it = artifactsByTask_.begin(); it != artifactsByTask_.end();) {
        auto& list = it->second;
        auto newEnd = std::remove_if(list.begin(), list.end(),
                                     [&](const StoredArtifact& s) { return ArtifactArchive::isExpired(s.artifact, now); });
        if (newEnd == list.end()) {
            ++it;
            continue;
        }
        list.erase(newEnd, list.end());
        changed.push_back(it->first);
        if (list.empty()) it = artifactsByTask_.erase(it);
        else ++it;
    }
    std::vector<Event> events;
    for (const auto& id : changed) append(events, refreshTask(id));
    if (!changed.empty()) scheduleArtifactSave();
    return events;
}

std::vector<Event> TaskStore::expireArtifacts() {
    auto events = removeExpiredArtifacts();
    publishAll(events);
    return events;
}

void TaskStore::scheduleArtifactSave() {
    if (!artifactsURL_ || pendingArtifactSave_) return;
    pendingArtifactSave_ = ++saveCounter_;
    spawnTask(executor_, "taskstore.artifacts-save",
              runDelayedSave(weak_from_this(), *pendingArtifactSave_, false, artifactSaveDelay_, &clock_));
}

asio::awaitable<void> TaskStore::runDelayedSave(std::weak_ptr<TaskStore> weak, std::uint64_t saveId, bool phoneTasks,
                                                std::chrono::duration<double> delay, Clock* clock) {
    try {
        co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(delay));
    } catch (const std::exception&) {
        // An interrupted sleep ends the wait early.
    }
    auto store = weak.lock();
    if (!store) co_return;
    auto& pending = phoneTasks ? store->pendingPhoneTasksSave_ : store->pendingArtifactSave_;
    if (pending != saveId) co_return;  // flushed (cancelled) meanwhile
    pending.reset();
    if (phoneTasks) store->writePhoneTasks();
    else store->writeArtifacts();
}

void TaskStore::flushPendingSaves() {
    if (pendingPhoneTasksSave_) {
        pendingPhoneTasksSave_.reset();
        writePhoneTasks();
    }
    if (pendingArtifactSave_) {
        pendingArtifactSave_.reset();
        writeArtifacts();
    }
    if (cutTurnsChanged_) {
        cutTurnsChanged_ = false;
        writeCutTurns();
    }
}

// --- connector enablement and diagnoses -------------------------------------------------

bool TaskStore::isSourceEnabled(TaskSource source) const {
    if (!connectors_) return true;
    auto kind = fromRawValue<ConnectorKind>(rawValue(source));
    return !kind || connectors_->isEnabled(*kind);
}

bool TaskStore::isConnectorEnabled(const TaskRecord& task) const {
    if (task.source != TaskSource::acp) return isSourceEnabled(task.source);
    if (!connectors_) return true;
    return connectors_->isAcpEnabled(task.connectorId.value_or(""));
}

std::vector<Event> TaskStore::applyConnectorEnabled(ConnectorKind kind, bool enabled) {
    std::vector<Event> events;
    const bool changed = connectors_ && connectors_->setEnabled(kind, enabled);
    auto source = fromRawValue<TaskSource>(rawValue(kind));
    if (changed && !enabled && source) {
        const std::string prefix = std::string(rawValue(kind)) + ":";
        eraseWithPrefix(owners_, prefix);
        eraseWithPrefix(handoffDeadlines_, prefix);
        for (auto& e : mergeSnapshot(*source, {}, {}, {}))
            if (e.kind != Event::Kind::snapshot) events.push_back(std::move(e));
    }
    events.push_back(Event::makeSnapshot(makeSnapshot()));
    return events;
}

std::vector<Event> TaskStore::setConnector(ConnectorKind kind, bool enabled) {
    auto events = applyConnectorEnabled(kind, enabled);
    publishAll(events);
    return events;
}

std::vector<Event> TaskStore::applyAcpAgentEnabled(const std::string& agentId, bool enabled) {
    std::vector<Event> events;
    const bool changed = connectors_ && connectors_->setAcpEnabled(agentId, enabled);
    if (changed && !enabled) {
        syncedAcpConnectors_.erase(agentId);
        const std::string prefix = "acp:" + agentId + ":";
        std::vector<std::string> ids;
        for (const auto& [id, task] : taskRecords())
            if (hasPrefix(id, prefix)) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        for (const auto& id : ids) {
            eraseTask(id);
            owners_.erase(id);
            handoffDeadlines_.erase(id);
            lastNotified_.erase(id);
            clearDiagnostics(id);
            wendroTurns_.erase(id);
            turnEnds_.erase(id);
            events.push_back(Event::makeTaskRemoved(id));
        }
    }
    events.push_back(Event::makeSnapshot(makeSnapshot()));
    return events;
}

std::vector<Event> TaskStore::setAcpAgent(const std::string& agentId, bool enabled) {
    auto events = applyAcpAgentEnabled(agentId, enabled);
    publishAll(events);
    return events;
}

TaskStore::SetConnectorEnabledOutcome TaskStore::handleSetConnectorEnabled(const Command& command) {
    SetConnectorEnabledOutcome outcome;
    outcome.result.commandId = command.id;
    outcome.result.finishedAt = nowText();
    auto refuse = [&](std::string text) {
        outcome.result.ok = false;
        outcome.result.error = std::move(text);
        return outcome;
    };
    if (command.agentId != identity_.agentId) return refuse("命令的目标电脑不是本机");
    if (command.kind != Command::Kind::setConnectorEnabled)
        return refuse("这个版本的 Agent 还不支持 " + std::string(rawValue(command.kind)));
    if (!command.setConnectorEnabled) return refuse("缺少 setConnectorEnabled 载荷");
    const auto& payload = *command.setConnectorEnabled;
    if (payload.connector == ConnectorKind::acp) {
        std::vector<std::string> ids = connectors_ ? connectors_->acpIds() : std::vector<std::string>{};
        if (!payload.connectorId || std::find(ids.begin(), ids.end(), *payload.connectorId) == ids.end())
            return refuse("本机没有这个 ACP agent：" + payload.connectorId.value_or(""));
        outcome.events = applyAcpAgentEnabled(*payload.connectorId, payload.enabled);
    } else {
        std::vector<ConnectorKind> kinds = connectors_ ? connectors_->builtInKinds() : std::vector<ConnectorKind>{};
        if (std::find(kinds.begin(), kinds.end(), payload.connector) == kinds.end())
            return refuse("本机没有 " + std::string(rawValue(payload.connector)) + " 连接器");
        outcome.events = applyConnectorEnabled(payload.connector, payload.enabled);
    }
    if (holdsSwitches_) heldSwitchEvents_.insert(heldSwitchEvents_.end(), outcome.events.begin(), outcome.events.end());
    else publishAll(outcome.events);
    outcome.result.ok = true;
    return outcome;
}

void TaskStore::publishHeldSwitches() {
    auto held = std::exchange(heldSwitchEvents_, {});
    if (held.empty()) return;
    // The snapshots built at the switch may be older than what the phone has seen since.
    std::erase_if(held, [](const Event& event) { return event.kind == Event::Kind::snapshot; });
    publishAll(held);
    publishSnapshot();
}

void TaskStore::setConnectorDiagnosis(const TaskRecord& task) {
    if (task.status == TaskStatus::failed) {
        if (task.diagnosis) connectorDiagnoses_[task.id] = *task.diagnosis;
        return;
    }
    connectorDiagnoses_.erase(task.id);
}

void TaskStore::clearDiagnostics(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    if (auto it = systemPermissionInspections_.find(taskId); it != systemPermissionInspections_.end()) {
        it->second.task.cancel();
        systemPermissionInspections_.erase(it);
    }
    systemPermissionsByTask_.erase(taskId);
    connectorDiagnoses_.erase(taskId);
    directoryDiagnoses_.erase(taskId);
    if (auto it = directoryInspections_.find(taskId); it != directoryInspections_.end()) {
        it->second.task.cancel();
        directoryInspections_.erase(it);
    }
}

// --- system-permission notices and inspections ------------------------------------------

void TaskStore::setSystemPermissionInspector(SystemPermissionInspector inspector) {
    systemPermissionInspector_ = std::move(inspector);
    publishAll(reconcileSystemPermissions());
}

std::vector<Event> TaskStore::reconcileSystemPermissions() {
    for (auto& [id, inspection] : systemPermissionInspections_) inspection.task.cancel();
    systemPermissionInspections_.clear();
    std::vector<std::string> ids;
    for (const auto& [id, notice] : systemPermissionsByTask_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    systemPermissionsByTask_.clear();
    systemPermissionNotifications_.clear();
    std::vector<Event> events;
    for (const auto& id : ids) append(events, refreshTask(id));
    return events;
}

void TaskStore::startSystemPermissionInspection(const std::string& taskId) {
    if (!systemPermissionInspector_) return;
    const auto id = nextInspectionId();
    auto handle = spawnTask(executor_, "taskstore.system-permission",
                            runSystemPermissionInspection(weak_from_this(), systemPermissionInspector_,
                                                          systemPermissionInspectionTimeout_, &clock_, taskId, id));
    // An earlier inspection is replaced, not cancelled: its late answer no longer matches.
    systemPermissionInspections_[taskId] = Inspection{id, std::move(handle)};
}

asio::awaitable<void> TaskStore::runSystemPermissionInspection(std::weak_ptr<TaskStore> weak,
                                                               SystemPermissionInspector inspector,
                                                               std::chrono::duration<double> limit, Clock* clock,
                                                               std::string taskId, std::uint64_t id) {
    std::optional<SystemPermissionNotice> answer;
    try {
        auto timed = co_await withTimeout(inspector(), std::chrono::duration_cast<Clock::Duration>(limit), *clock);
        if (timed) answer = std::move(*timed);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
    } catch (const std::exception&) {
        // An inspector that fails has found nothing.
    }
    if (auto store = weak.lock()) store->finishSystemPermissionInspection(std::move(answer), taskId, id);
}

void TaskStore::finishSystemPermissionInspection(std::optional<SystemPermissionNotice> notice, const std::string& taskId,
                                                 std::uint64_t inspectionId) {
    auto it = systemPermissionInspections_.find(taskId);
    if (it == systemPermissionInspections_.end() || it->second.id != inspectionId) return;
    systemPermissionInspections_.erase(it);
    if (!notice) return;
    auto task = tasks_.find(taskId);
    if (task == tasks_.end() || task->second->status != TaskStatus::failed || !isConnectorEnabled(*task->second)) return;
    systemPermissionsByTask_[taskId] = *notice;
    auto events = refreshTask(taskId);
    if (auto n = systemPermissionNotification(*notice, taskId)) events.push_back(Event::makeNotify(std::move(*n)));
    publishAll(events);
}

void TaskStore::startDirectoryInspection(const std::string& taskId, const std::string& folder) {
    if (!directoryProbe_) return;
    const auto id = nextInspectionId();
    auto handle = spawnTask(executor_, "taskstore.directory-inspection",
                            runDirectoryInspection(weak_from_this(), directoryProbe_, folder, taskId, id));
    directoryInspections_[taskId] = Inspection{id, std::move(handle)};
}

asio::awaitable<void> TaskStore::runDirectoryInspection(std::weak_ptr<TaskStore> weak, DirectoryDiagnoser probe,
                                                        std::string folder, std::string taskId, std::uint64_t id) {
    std::optional<FailureDiagnosis> diagnosis;
    try {
        diagnosis = co_await probe(folder);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
    } catch (const std::exception&) {
    }
    if (auto store = weak.lock()) store->finishDirectoryInspection(std::move(diagnosis), taskId, id);
}

void TaskStore::finishDirectoryInspection(std::optional<FailureDiagnosis> diagnosis, const std::string& taskId,
                                          std::uint64_t inspectionId) {
    auto it = directoryInspections_.find(taskId);
    if (it == directoryInspections_.end() || it->second.id != inspectionId) return;
    directoryInspections_.erase(it);
    if (!diagnosis) return;
    auto task = tasks_.find(taskId);
    if (task == tasks_.end() || task->second->status != TaskStatus::failed) return;
    if (connectorDiagnoses_.count(taskId) || !isConnectorEnabled(*task->second)) return;
    directoryDiagnoses_[taskId] = *diagnosis;
    publishAll(refreshTask(taskId));
}

std::optional<Notify> TaskStore::systemPermissionNotification(const SystemPermissionNotice& notice,
                                                              const std::string& taskId) {
    const auto now = clock_.now();
    for (auto it = systemPermissionNotifications_.begin(); it != systemPermissionNotifications_.end();) {
        if (now - it->second >= systemPermissionNotificationWindow) it = systemPermissionNotifications_.erase(it);
        else ++it;
    }
    if (systemPermissionNotifications_.count(notice.id)) return std::nullopt;
    systemPermissionNotifications_[notice.id] = now;
    if (systemPermissionNotifications_.size() > systemPermissionNotificationLimit) {
        auto oldest = systemPermissionNotifications_.end();
        for (auto it = systemPermissionNotifications_.begin(); it != systemPermissionNotifications_.end(); ++it)
            if (it->first != notice.id && (oldest == systemPermissionNotifications_.end() || it->second < oldest->second))
                oldest = it;
        if (oldest != systemPermissionNotifications_.end()) systemPermissionNotifications_.erase(oldest);
    }
    std::string body = "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。";
    if (notice.screenshot) body += " 可在 App 中查看截图。";
    Notify n = Notify::taskFailed(taskId, "电脑需要系统授权", std::move(body));
    n.requestId = notice.id;
    return n;
}

void TaskStore::reportSystemPermission(const SystemPermissionNotice& notice, std::optional<std::string> taskId,
                                       std::string_view agentId) {
    if (agentId.empty() || agentId != identity_.agentId) return;
    if (auto n = systemPermissionNotification(notice, taskId.value_or("")))
        publishAll({Event::makeNotify(std::move(*n))});
}

}  // namespace wendro
