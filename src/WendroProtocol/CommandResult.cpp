#include "WendroProtocol/CommandResult.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void CommandResult::toJSON(Encoder& e) const {
    e.field("commandId", commandId);
    e.field("ok", ok);
    e.field("error", error);
    e.field("taskId", taskId);
    e.field("finishedAt", finishedAt);
    e.field("systemPermission", systemPermission);
    e.field("artifactId", artifactId);
    e.field("diagnosis", diagnosis);
}

CommandResult CommandResult::fromJSON(const Decoder& d) {
    CommandResult r;
    d.required("commandId", r.commandId);
    d.required("ok", r.ok);
    d.optional("error", r.error);
    d.optional("taskId", r.taskId);
    d.required("finishedAt", r.finishedAt);
    d.optional("systemPermission", r.systemPermission);
    d.optional("artifactId", r.artifactId);
    d.optional("diagnosis", r.diagnosis);
    return r;
}

}  // namespace wendro
