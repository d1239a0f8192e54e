// The task store's themes around the task model: live ownership and notifications, hidden,
// phone-started and auto-approved tasks, and projects. Artifacts, connector switches and the
// inspections of failed tasks have files of their own.

#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreParts.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"

#include <algorithm>
#include <utility>

namespace wendro {
using namespace storing;

// --- live ownership ---------------------------------------------------------------------

bool TaskStore::hasLiveOwner(std::string_view taskId) const { return parts_->owners.has(std::string(taskId)); }

bool TaskStore::takeLiveOwnership(std::string_view taskIdView, std::optional<OwnerToken> token, bool keepExisting) {
    std::string taskId(taskIdView);
    if (parts_->hidden.contains(taskId)) return false;
    return parts_->owners.take(taskId, token, keepExisting);
}

void TaskStore::releaseLiveOwnership(std::string_view taskIdView, std::optional<OwnerToken> token, ReleaseOptions options) {
    std::string taskId(taskIdView);
    if (!parts_->owners.release(taskId, token, options.force, parts_->tasks.contains(taskId), clock_.now())) return;
    if (options.republish) publishAll(refreshTask(taskId));
}

int TaskStore::turnEndCount(std::string_view taskId) const { return parts_->turnEnds.count(std::string(taskId)); }

void TaskStore::markWendroTurn(std::string_view taskIdView, int turnEndsBefore) {
    std::string taskId(taskIdView);
    const auto* ends = parts_->turnEnds.ends(taskId);
    if (ends && ends->count > turnEndsBefore) {
        // The turn ended while the connector was being called.
        if (!ends->notifyAllowed) return;
        const TaskRecord* task = parts_->tasks.find(taskId);
        if (!task || task->status != TaskStatus::failed || !isConnectorEnabled(*task)) return;
        if (connectorDiagnoses_.count(taskId) || parts_->inspections.coversDirectory(taskId)) return;
        startDirectoryInspection(taskId, folderOf(*task));
        return;
    }
    parts_->turnEnds.markWendroTurn(taskId);
}

std::optional<Notify> TaskStore::notification(const TaskRecord& task) {
    return parts_->notifications.notification(task, agentName(task), clock_.now());
}

void TaskStore::setRemoteControlProbe(std::function<bool()> probe) {
    parts_->notifications.setRemoteControlProbe(std::move(probe));
}

void TaskStore::setOnRemoteControlNeeded(std::function<void(const std::string&)> handler) {
    parts_->notifications.setOnRemoteControlNeeded(std::move(handler));
}

// --- hidden, phone-started and auto-approved tasks --------------------------------------

std::vector<Event> TaskStore::hideTask(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    parts_->hidden.hide(taskId, nowText());
    parts_->cutTurns.forget(taskId);
    if (parts_->artifacts.erase(taskId)) scheduleArtifactSave();
    if (parts_->tasks.contains(taskId)) return forgetTask(taskId);
    parts_->owners.forget(taskId);
    parts_->turnEnds.forget(taskId);
    clearDiagnostics(taskId);
    std::vector<Event> events{Event::makeTaskRemoved(taskId)};
    publishAll(events);
    return events;
}

bool TaskStore::isHidden(std::string_view taskId) const { return parts_->hidden.contains(std::string(taskId)); }

bool TaskStore::keptOnlyByHost(std::string_view taskIdView) const {
    std::string taskId(taskIdView);
    const TaskRecord* task = parts_->tasks.find(taskId);
    if (!task || !parts_->cutTurns.holds(taskId) || !parts_->phoneStarted.contains(taskId)) return false;
    auto listed = listedIds_.find(task->source);
    return listed != listedIds_.end() && !listed->second.contains(taskId);
}

void TaskStore::saveHiddenTasks() { parts_->hidden.save(); }

void TaskStore::notePhoneStarted(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    if (parts_->phoneStarted.contains(taskId)) return;
    parts_->phoneStarted.note(taskId, nowText());
    if (parts_->phoneStarted.file()) Parts::scheduleSave(*this, DelayedSaves::File::phoneTasks);
}

void TaskStore::keepPhoneOrigin(TaskRecord& record) const {
    if (record.origin != TaskOrigin::desktop || !parts_->phoneStarted.contains(record.id)) return;
    record.origin = TaskOrigin::watch;
    record.controllable = true;
}

bool TaskStore::savePhoneStarted(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    if (!parts_->phoneStarted.contains(taskId)) parts_->phoneStarted.note(taskId, nowText());
    if (!parts_->phoneStarted.file()) return true;
    parts_->saves.cancel(DelayedSaves::File::phoneTasks);  // the scheduled write finds nothing left to do
    return parts_->phoneStarted.save();
}

std::vector<TaskRecord> TaskStore::phoneStartedTasks() const {
    std::vector<TaskRecord> out;
    for (const auto& task : visibleTasks())
        if (parts_->phoneStarted.contains(task.id)) out.push_back(task);
    return out;
}

std::vector<Event> TaskStore::setAutoApprove(bool enabled, std::string_view projectPath) {
    std::string path(projectPath);
    if (path.empty()) return {};
    if (!parts_->autoApproveProjects.set(path, enabled)) return {};
    redecorateAll();
    std::vector<Event> events{Event::makeSnapshot(makeSnapshot())};
    publishAll(events);
    return events;
}

bool TaskStore::isAutoApproved(std::string_view project) const {
    return parts_->autoApproveProjects.contains(std::string(project));
}

bool TaskStore::autoApproves(std::string_view taskId, std::optional<std::string_view> projectPath) const {
    if (const TaskRecord* task = parts_->tasks.find(std::string(taskId))) return task->autoApprove == true;
    if (!projectPath) return false;
    auto project = projectFor(*projectPath);
    return project && !project->second && parts_->autoApproveProjects.contains(project->first);
}

// --- projects, folders and dismissals ---------------------------------------------------

std::optional<std::pair<std::string, bool>> TaskStore::projectFor(std::string_view folder) const {
    std::string trimmed(UnicodeText::trimmed(folder));
    if (trimmed.empty()) return std::nullopt;
    bool byNameOnly = false;
    if (auto resolution = parts_->resolveFolder(trimmed)) {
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
    for (const auto& [source, list] : parts_->projectsBySource) {
        if (!isSourceEnabled(source)) continue;
        for (const auto& p : list) {
            if (outsideProjects_.isOutside(p.path) || parts_->projectDismissals.containsProject(p.agentId, p.path)) continue;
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
    for (auto& p : out) p.autoApprove = parts_->autoApproveProjects.contains(p.path) ? std::optional<bool>(true) : std::nullopt;
    return out;
}

std::vector<std::string> TaskStore::worktreePaths(std::string_view ofProject) const {
    std::set<std::string> paths;
    for (const auto& [id, task] : parts_->tasks.records())
        if (task.projectPath == ofProject && isSourceEnabled(task.source) && !parts_->hidden.contains(id) && task.worktreePath)
            paths.insert(*task.worktreePath);
    return {paths.begin(), paths.end()};
}

void TaskStore::saveProjectDismissals() { parts_->projectDismissals.save(); }

void TaskStore::removeProject(const std::string& path) {
    const std::string agentId = identity_.agentId;
    if (parts_->projectDismissals.containsProject(agentId, path)) return;
    std::vector<TaskRecord> collected;
    for (const auto& [id, task] : parts_->tasks.records())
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
    parts_->projectDismissals.dismissProject(agentId, path, own, lastUsed);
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
