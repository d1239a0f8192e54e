#include "WendroProtocol/Sealing/SealedSnapshot.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

#include <algorithm>

namespace wendro {

SealedAgent SealedAgent::seal(const AgentInfo& agent, const Sealer& sealer) {
    return {agent.agentId, agent.online, agent.lastSeenAt, sealer.sealValue(agent, SealingContext::agent(agent.agentId))};
}

AgentInfo SealedAgent::open(const SealedAgent& s, const Sealer& sealer) {
    AgentInfo agent;
    if (s.sealed) {
        agent = sealer.openValue<AgentInfo>(*s.sealed, SealingContext::agent(s.agentId));
        if (agent.agentId != s.agentId) throw SealingError::mismatch("agentId");
    } else {
        agent.agentId = s.agentId;
        agent.platform = AgentPlatformCase::macos;
    }
    agent.online = s.online;
    agent.lastSeenAt = s.lastSeenAt;
    return agent;
}

SealedTask SealedTask::seal(const TaskRecord& task, const Sealer& sealer) {
    return {task.id, task.agentId, task.updatedAt, sealer.sealValue(task, SealingContext::task(task.agentId, task.id))};
}

TaskRecord SealedTask::open(const SealedTask& s, const Sealer& sealer) {
    auto task = sealer.openValue<TaskRecord>(s.sealed, SealingContext::task(s.agentId, s.id));
    if (task.id != s.id || task.agentId != s.agentId) throw SealingError::mismatch("task id");
    if (task.updatedAt != s.updatedAt) throw SealingError::mismatch("updatedAt");
    return task;
}

SealedProjects SealedProjects::seal(const std::vector<Project>& projects, std::string agentId, const Sealer& sealer) {
    Sealed sealed = sealer.sealValue(projects, SealingContext::projects(agentId));
    return {std::move(agentId), std::move(sealed)};
}

std::vector<Project> SealedProjects::open(const SealedProjects& s, const Sealer& sealer) {
    auto projects = sealer.openValue<std::vector<Project>>(s.sealed, SealingContext::projects(s.agentId));
    for (const auto& p : projects)
        if (p.agentId != s.agentId) throw SealingError::mismatch("project agentId");
    return projects;
}

SealedMessages SealedMessages::seal(const TaskMessages& m, const Sealer& sealer) {
    return {m.taskId, m.agentId, m.fetchedAt, sealer.sealValue(m, SealingContext::messages(m.agentId, m.taskId))};
}

TaskMessages SealedMessages::open(const SealedMessages& s, const Sealer& sealer) {
    auto m = sealer.openValue<TaskMessages>(s.sealed, SealingContext::messages(s.agentId, s.taskId));
    if (m.taskId != s.taskId || m.agentId != s.agentId) throw SealingError::mismatch("messages id");
    return m;
}

SealedResult SealedResult::seal(const CommandResult& r, const Sealer& sealer) {
    return {r.commandId, r.finishedAt, sealer.sealValue(r, SealingContext::result(r.commandId)), std::nullopt};
}

CommandResult SealedResult::open(const SealedResult& s, const Sealer& sealer) {
    if (!s.sealed) {
        CommandResult r;
        r.commandId = s.commandId;
        r.ok = false;
        r.error = s.error.value_or("relay");
        r.finishedAt = s.finishedAt;
        return r;
    }
    auto r = sealer.openValue<CommandResult>(*s.sealed, SealingContext::result(s.commandId));
    if (r.commandId != s.commandId) throw SealingError::mismatch("commandId");
    return r;
}

namespace {

SealedSnapshot sealMembers(const Snapshot& snapshot, const Sealer& sealer, bool withTasks) {
    std::vector<std::string> keys;
    std::vector<std::vector<Project>> groups;
    auto groupOf = [&](const std::string& agentId) -> std::vector<Project>& {
        auto it = std::find(keys.begin(), keys.end(), agentId);
        if (it != keys.end()) return groups[static_cast<std::size_t>(it - keys.begin())];
        keys.push_back(agentId);
        return groups.emplace_back();
    };
    for (const auto& p : snapshot.projects) groupOf(p.agentId).push_back(p);
    for (const auto& a : snapshot.agents) groupOf(a.agentId);

    SealedSnapshot out;
    out.agents.reserve(snapshot.agents.size());
    for (const auto& a : snapshot.agents) out.agents.push_back(SealedAgent::seal(a, sealer));
    if (withTasks) {
        out.tasks.reserve(snapshot.tasks.size());
        for (const auto& t : snapshot.tasks) out.tasks.push_back(SealedTask::seal(t, sealer));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) out.projects.push_back(SealedProjects::seal(groups[i], keys[i], sealer));
    for (const auto& r : snapshot.recentResults) out.recentResults.push_back(SealedResult::seal(r, sealer));
    for (const auto& m : snapshot.recentMessages) out.recentMessages.push_back(SealedMessages::seal(m, sealer));
    out.seq = snapshot.seq;
    out.generatedAt = snapshot.generatedAt;
    return out;
}

}  // namespace

SealedSnapshot SealedSnapshot::seal(const Snapshot& snapshot, const Sealer& sealer) {
    return sealMembers(snapshot, sealer, true);
}

SealedSnapshot SealedSnapshot::sealLeavingOutTasks(const Snapshot& snapshot, const Sealer& sealer) {
    return sealMembers(snapshot, sealer, false);
}

Snapshot SealedSnapshot::open(const SealedSnapshot& s, const Sealer& sealer) {
    Snapshot out;
    for (const auto& a : s.agents) out.agents.push_back(SealedAgent::open(a, sealer));
    for (const auto& t : s.tasks) out.tasks.push_back(SealedTask::open(t, sealer));
    for (const auto& p : s.projects) {
        auto projects = SealedProjects::open(p, sealer);
        out.projects.insert(out.projects.end(), std::make_move_iterator(projects.begin()),
                            std::make_move_iterator(projects.end()));
    }
    for (const auto& r : s.recentResults) out.recentResults.push_back(SealedResult::open(r, sealer));
    for (const auto& m : s.recentMessages) out.recentMessages.push_back(SealedMessages::open(m, sealer));
    out.seq = s.seq;
    out.generatedAt = s.generatedAt;
    return out;
}

void SealedAgent::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("online", online);
    e.field("lastSeenAt", lastSeenAt);
    e.field("sealed", sealed);
}

SealedAgent SealedAgent::fromJSON(const Decoder& d) {
    SealedAgent r;
    d.required("agentId", r.agentId);
    d.required("online", r.online);
    d.required("lastSeenAt", r.lastSeenAt);
    d.optional("sealed", r.sealed);
    return r;
}

void SealedTask::toJSON(Encoder& e) const {
    // In key order: the sealed text, most of the object, is then not copied to be laid out again.
    e.field("agentId", agentId);
    e.field("id", id);
    e.field("sealed", sealed);
    e.field("updatedAt", updatedAt);
}

SealedTask SealedTask::fromJSON(const Decoder& d) {
    SealedTask r;
    d.required("id", r.id);
    d.required("agentId", r.agentId);
    d.required("updatedAt", r.updatedAt);
    d.required("sealed", r.sealed);
    return r;
}

void SealedProjects::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("sealed", sealed);
}

SealedProjects SealedProjects::fromJSON(const Decoder& d) {
    SealedProjects r;
    d.required("agentId", r.agentId);
    d.required("sealed", r.sealed);
    return r;
}

void SealedMessages::toJSON(Encoder& e) const {
    // In key order, as SealedTask's.
    e.field("agentId", agentId);
    e.field("fetchedAt", fetchedAt);
    e.field("sealed", sealed);
    e.field("taskId", taskId);
}

SealedMessages SealedMessages::fromJSON(const Decoder& d) {
    SealedMessages r;
    d.required("taskId", r.taskId);
    d.required("agentId", r.agentId);
    d.required("fetchedAt", r.fetchedAt);
    d.required("sealed", r.sealed);
    return r;
}

void SealedResult::toJSON(Encoder& e) const {
    // In key order, as SealedTask's.
    e.field("commandId", commandId);
    e.field("error", error);
    e.field("finishedAt", finishedAt);
    e.field("sealed", sealed);
}

SealedResult SealedResult::fromJSON(const Decoder& d) {
    SealedResult r;
    d.required("commandId", r.commandId);
    d.required("finishedAt", r.finishedAt);
    d.optional("sealed", r.sealed);
    d.optional("error", r.error);
    return r;
}

void SealedSnapshot::toJSON(Encoder& e) const {
    e.field("agents", agents);
    e.field("tasks", tasks);
    e.field("projects", projects);
    e.field("recentResults", recentResults);
    e.field("recentMessages", recentMessages);
    e.field("seq", seq);
    e.field("generatedAt", generatedAt);
}

SealedSnapshot SealedSnapshot::fromJSON(const Decoder& d) {
    SealedSnapshot r;
    d.required("agents", r.agents);
    d.required("tasks", r.tasks);
    d.required("projects", r.projects);
    d.required("recentResults", r.recentResults);
    d.required("recentMessages", r.recentMessages);
    d.required("seq", r.seq);
    d.required("generatedAt", r.generatedAt);
    return r;
}

}  // namespace wendro
