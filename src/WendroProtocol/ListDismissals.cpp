#include "WendroProtocol/ListDismissals.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <algorithm>
#include <utility>

namespace wendro {
namespace {

// Identifiers and timestamps compare as Unicode text; in practice they are ASCII, where this is
// byte order.
bool sameText(std::string_view a, std::string_view b) { return UnicodeText::equals(a, b); }
bool earlier(std::string_view a, std::string_view b) { return UnicodeText::compare(a, b) < 0; }

bool isOutsideProject(const TaskRecord& task) { return task.outsideProject.value_or(false); }

std::uint64_t messageOf(const TaskRecord& task) {
    return ListDismissals::messageFingerprint(task.lastMessage ? std::string_view(*task.lastMessage) : std::string_view());
}

bool sessionOf(const ListDismissals::Session& s, std::string_view agentId, std::string_view taskId) {
    return sameText(s.agentId, agentId) && sameText(s.taskId, taskId);
}

bool projectOf(const ListDismissals::ProjectEntry& p, std::string_view agentId, std::string_view path) {
    return sameText(p.agentId, agentId) && sameText(p.path, path);
}

const ListDismissals::Activity* recordedActivity(const ListDismissals::ProjectEntry& p, const std::string& taskId) {
    if (auto it = p.activities.find(taskId); it != p.activities.end()) return &it->second;
    // Keys that are canonically equivalent but not byte-equal; never seen with ASCII ids.
    for (const auto& [id, activity] : p.activities) {
        if (sameText(id, taskId)) return &activity;
    }
    return nullptr;
}

bool revivesProject(const ListDismissals::ProjectEntry& p, const TaskRecord& task) {
    if (!sameText(p.agentId, task.agentId) || !sameText(p.path, task.projectPath) || isOutsideProject(task)) return false;
    if (const auto* activity = recordedActivity(p, task.id)) return activity->isSupersededBy(task);
    // A task the dismissal did not record revives it only when it began at or after the cutoff.
    return !earlier(task.startedAt, p.cutoff) && !earlier(task.updatedAt, p.cutoff);
}

}  // namespace

ListDismissals::Activity::Activity(const TaskRecord& task) : updatedAt(task.updatedAt), message(messageOf(task)) {}

bool ListDismissals::Activity::isSupersededBy(const TaskRecord& task) const {
    if (earlier(updatedAt, task.updatedAt)) return true;
    if (!sameText(updatedAt, task.updatedAt)) return false;
    return messageOf(task) != message;
}

std::uint64_t ListDismissals::messageFingerprint(std::string_view text) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

bool ListDismissals::isDismissed(const TaskRecord& task) const {
    for (const auto& s : sessions) {
        if (sessionOf(s, task.agentId, task.id)) return true;
    }
    if (isOutsideProject(task)) return false;
    return containsProject(task.agentId, task.projectPath);
}

bool ListDismissals::containsProject(std::string_view agentId, std::string_view path) const {
    return std::any_of(projects.begin(), projects.end(), [&](const ProjectEntry& p) { return projectOf(p, agentId, path); });
}

void ListDismissals::dismissSession(const TaskRecord& task) {
    std::erase_if(sessions, [&](const Session& s) { return sessionOf(s, task.agentId, task.id); });
    sessions.push_back(Session{task.agentId, task.id, Activity(task)});
}

void ListDismissals::dismissProject(std::string_view agentId, std::string_view path, std::span<const TaskRecord> tasks,
                                    std::string_view minimumCutoff) {
    // Copied before anything is erased: the arguments may point into an entry of this value.
    ProjectEntry entry{std::string(agentId), std::string(path), {}, std::string(minimumCutoff)};
    std::erase_if(projects, [&](const ProjectEntry& p) { return projectOf(p, entry.agentId, entry.path); });
    const std::string* latest = nullptr;
    for (const auto& task : tasks) {
        if (!sameText(task.agentId, entry.agentId) || !sameText(task.projectPath, entry.path) || isOutsideProject(task))
            continue;
        entry.activities.insert_or_assign(task.id, Activity(task));
        if (!latest || earlier(*latest, task.updatedAt)) latest = &task.updatedAt;
    }
    if (latest && !earlier(*latest, entry.cutoff)) entry.cutoff = *latest;
    projects.push_back(std::move(entry));
}

bool ListDismissals::prune(std::span<const TaskRecord> tasks) {
    const std::size_t sessionCount = sessions.size();
    const std::size_t projectCount = projects.size();
    std::erase_if(sessions, [&](const Session& s) {
        return std::any_of(tasks.begin(), tasks.end(), [&](const TaskRecord& task) {
            return sessionOf(s, task.agentId, task.id) && s.activity.isSupersededBy(task);
        });
    });
    std::erase_if(projects, [&](const ProjectEntry& p) {
        return std::any_of(tasks.begin(), tasks.end(), [&](const TaskRecord& task) { return revivesProject(p, task); });
    });
    // Only removals happen, so a change shows in the counts.
    return sessions.size() != sessionCount || projects.size() != projectCount;
}

void ListDismissals::merge(const ListDismissals& other) {
    // Copies first: `other` may be this very value.
    const auto otherSessions = other.sessions;
    const auto otherProjects = other.projects;
    for (const auto& given : otherSessions) {
        std::erase_if(sessions, [&](const Session& s) { return sessionOf(s, given.agentId, given.taskId); });
        sessions.push_back(given);
    }
    for (const auto& given : otherProjects) {
        std::erase_if(projects, [&](const ProjectEntry& p) { return projectOf(p, given.agentId, given.path); });
        projects.push_back(given);
    }
}

void ListDismissals::subtract(const ListDismissals& other) {
    if (&other == this) {
        sessions.clear();
        projects.clear();
        return;
    }
    std::erase_if(sessions, [&](const Session& s) {
        return std::find(other.sessions.begin(), other.sessions.end(), s) != other.sessions.end();
    });
    std::erase_if(projects, [&](const ProjectEntry& p) {
        return std::find(other.projects.begin(), other.projects.end(), p) != other.projects.end();
    });
}

void ListDismissals::Activity::toJSON(Encoder& e) const {
    e.field("updatedAt", updatedAt);
    e.field("message", message);
}

ListDismissals::Activity ListDismissals::Activity::fromJSON(const Decoder& d) {
    Activity r;
    d.required("updatedAt", r.updatedAt);
    d.required("message", r.message);
    return r;
}

void ListDismissals::Session::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("taskId", taskId);
    e.field("activity", activity);
}

ListDismissals::Session ListDismissals::Session::fromJSON(const Decoder& d) {
    Session r;
    d.required("agentId", r.agentId);
    d.required("taskId", r.taskId);
    d.required("activity", r.activity);
    return r;
}

void ListDismissals::ProjectEntry::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("path", path);
    e.field("activities", activities);
    e.field("cutoff", cutoff);
}

ListDismissals::ProjectEntry ListDismissals::ProjectEntry::fromJSON(const Decoder& d) {
    ProjectEntry r;
    d.required("agentId", r.agentId);
    d.required("path", r.path);
    d.required("activities", r.activities);
    d.required("cutoff", r.cutoff);
    return r;
}

void ListDismissals::toJSON(Encoder& e) const {
    e.field("sessions", sessions);
    e.field("projects", projects);
}

ListDismissals ListDismissals::fromJSON(const Decoder& d) {
    ListDismissals r;
    d.required("sessions", r.sessions);
    d.required("projects", r.projects);
    return r;
}

}  // namespace wendro
