#include "WendroProtocol/Snapshot.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void Project::toJSON(Encoder& e) const {
    e.field("agentId", agentId);
    e.field("path", path);
    e.field("name", name);
    e.field("lastUsedAt", lastUsedAt);
    e.field("pinned", pinned);
    e.field("autoApprove", autoApprove);
}

Project Project::fromJSON(const Decoder& d) {
    Project r;
    d.required("agentId", r.agentId);
    d.required("path", r.path);
    d.required("name", r.name);
    d.required("lastUsedAt", r.lastUsedAt);
    d.required("pinned", r.pinned);
    d.optional("autoApprove", r.autoApprove);
    return r;
}

void Snapshot::toJSON(Encoder& e) const {
    e.field("agents", agents);
    e.field("tasks", tasks);
    e.field("projects", projects);
    e.field("recentResults", recentResults);
    e.field("recentMessages", recentMessages);
    e.field("seq", seq);
    e.field("generatedAt", generatedAt);
}

Snapshot Snapshot::fromJSON(const Decoder& d) {
    Snapshot r;
    d.required("agents", r.agents);
    d.required("tasks", r.tasks);
    d.required("projects", r.projects);
    d.required("recentResults", r.recentResults);
    if (d.has("recentMessages")) d.required("recentMessages", r.recentMessages);
    d.required("seq", r.seq);
    d.required("generatedAt", r.generatedAt);
    return r;
}

}  // namespace wendro
