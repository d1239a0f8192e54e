// The task store's themes around the task model: live ownership and notifications, hidden,
// phone-started and auto-approved tasks, and projects. Artifacts, connector switches and the
// inspections of failed tasks have files of their own.

#include <algorithm>
#include <utility>

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorError.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

namespace wendro {
using namespace storing;


// --- live ownership ---------------------------------------------------------------------

bool TaskStore::hasLiveOwner(std::string_view taskId) const { return owners_.count(std::string(taskId)) > 0; }

bool TaskStore::takeLiveOwnership(std::string_view taskIdView, std::optional<OwnerToken> token, bool keepExisting) {
    std::string taskId(taskIdView);
    if (hidden_.contains(taskId)) return false;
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
        if (connectorDiagnoses_.count(taskId) || inspections_.coversDirectory(taskId)) return;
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

void TaskStore::writePhoneTasks() {
    if (phoneTasksURL_) PhoneTaskArchive::save(phoneStarted_, *phoneTasksURL_);
}
void TaskStore::writeArtifacts() {
    if (artifactsURL_) ArtifactArchive::save(artifactsByTask_, *artifactsURL_);
}

std::vector<Event> TaskStore::hideTask(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    hidden_.hide(taskId, nowText());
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

bool TaskStore::isHidden(std::string_view taskId) const { return hidden_.contains(std::string(taskId)); }

void TaskStore::saveHiddenTasks() { hidden_.save(); }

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
    if (!autoApproveProjects_.set(path, enabled)) return {};
    redecorateAll();
    std::vector<Event> events{Event::makeSnapshot(makeSnapshot())};
    publishAll(events);
    return events;
}

bool TaskStore::isAutoApproved(std::string_view project) const {
    return autoApproveProjects_.contains(std::string(project));
}

bool TaskStore::autoApproves(std::string_view taskId, std::optional<std::string_view> projectPath) const {
    if (auto it = tasks_.find(std::string(taskId)); it != tasks_.end()) return it->second->autoApprove == true;
    if (!projectPath) return false;
    auto project = projectFor(*projectPath);
    return project && !project->second && autoApproveProjects_.contains(project->first);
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
    for (auto& p : out) p.autoApprove = autoApproveProjects_.contains(p.path) ? std::optional<bool>(true) : std::nullopt;
    return out;
}

std::vector<std::string> TaskStore::worktreePaths(std::string_view ofProject) const {
    std::set<std::string> paths;
    for (const auto& [id, task] : taskRecords())
        if (task.projectPath == ofProject && isSourceEnabled(task.source) && !hidden_.contains(id) && task.worktreePath)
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

}  // namespace wendro
