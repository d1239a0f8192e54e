#include "WendroProtocol/Sealing/SealedSnapshot.hpp"

namespace wendro {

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
    e.field("id", id);
    e.field("agentId", agentId);
    e.field("updatedAt", updatedAt);
    e.field("sealed", sealed);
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
    e.field("taskId", taskId);
    e.field("agentId", agentId);
    e.field("fetchedAt", fetchedAt);
    e.field("sealed", sealed);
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
    e.field("commandId", commandId);
    e.field("finishedAt", finishedAt);
    e.field("sealed", sealed);
    e.field("error", error);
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
