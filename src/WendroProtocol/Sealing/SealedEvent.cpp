#include "WendroProtocol/Sealing/SealedEvent.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

namespace wendro {
namespace {

std::string missingPayload(Event::Kind kind) { return "payload for kind " + std::string(rawValue(kind)) + " is missing"; }

bool hasPayload(const SealedEvent& e) {
    switch (e.kind) {
    case Event::Kind::snapshot: return e.snapshot.has_value();
    case Event::Kind::taskUpdated: return e.task.has_value();
    case Event::Kind::taskRemoved: return e.taskId.has_value();
    case Event::Kind::commandResult: return e.commandResult.has_value();
    case Event::Kind::notify: return e.notify.has_value();
    case Event::Kind::taskMessages: return e.taskMessages.has_value();
    }
    return false;
}

}  // namespace

SealedNotify SealedNotify::seal(const Notify& n, std::string agentId, const Sealer& sealer) {
    Sealed sealed = sealer.sealValue(n, SealingContext::notify(agentId, n.taskId));
    return {n.taskId, std::move(agentId), n.category, n.requestId, std::move(sealed)};
}

Notify SealedNotify::open(const SealedNotify& s, const Sealer& sealer) {
    auto n = sealer.openValue<Notify>(s.sealed, SealingContext::notify(s.agentId, s.taskId));
    if (n.taskId != s.taskId || n.category != s.category) throw SealingError::mismatch("notify");
    return n;
}

void SealedNotify::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("agentId", agentId);
    e.field("category", category);
    e.field("requestId", requestId);
    e.field("sealed", sealed);
}

SealedNotify SealedNotify::fromJSON(const Decoder& d) {
    SealedNotify r;
    d.required("taskId", r.taskId);
    d.required("agentId", r.agentId);
    d.required("category", r.category);
    d.optional("requestId", r.requestId);
    d.required("sealed", r.sealed);
    return r;
}

SealedEvent SealedEvent::seal(const Event& event, const std::string& agentId, const PairSealer& sealer) {
    SealedEvent out;
    out.kind = event.kind();
    if (const auto* snapshot = event.payload<Snapshot>()) {
        out.snapshot = SealedSnapshot::seal(*snapshot, sealer.content);
    } else if (const auto* task = event.payload<TaskRecord>()) {
        out.task = SealedTask::seal(*task, sealer.content);
    } else if (const auto* removed = event.payload<Event::TaskRemoved>()) {
        out.taskId = removed->taskId;
    } else if (const auto* result = event.payload<CommandResult>()) {
        out.commandResult = SealedResult::seal(*result, sealer.content);
    } else if (const auto* notify = event.payload<Notify>()) {
        out.notify = SealedNotify::seal(*notify, agentId, sealer.notify);
    } else if (const auto* messages = event.payload<TaskMessages>()) {
        out.taskMessages = SealedMessages::seal(*messages, sealer.content);
    }
    return out;
}

Event SealedEvent::open(const SealedEvent& s, const PairSealer& sealer) {
    if (!hasPayload(s)) throw SealingError::malformed();
    switch (s.kind) {
    case Event::Kind::snapshot: return Event::makeSnapshot(SealedSnapshot::open(*s.snapshot, sealer.content));
    case Event::Kind::taskUpdated: return Event::makeTaskUpdated(SealedTask::open(*s.task, sealer.content));
    case Event::Kind::taskRemoved: return Event::makeTaskRemoved(*s.taskId);
    case Event::Kind::commandResult: return Event::makeCommandResult(SealedResult::open(*s.commandResult, sealer.content));
    case Event::Kind::notify: return Event::makeNotify(SealedNotify::open(*s.notify, sealer.notify));
    case Event::Kind::taskMessages: return Event::makeTaskMessages(SealedMessages::open(*s.taskMessages, sealer.content));
    }
    throw SealingError::malformed();
}

void SealedEvent::toJSON(Encoder& e) const {
    if (!hasPayload(*this)) e.refuse("SealedEvent", missingPayload(kind));
    e.field("kind", kind);
    switch (kind) {
    case Event::Kind::snapshot: e.field("snapshot", snapshot); break;
    case Event::Kind::taskUpdated: e.field("task", task); break;
    case Event::Kind::taskRemoved: e.field("taskId", taskId); break;
    case Event::Kind::commandResult: e.field("commandResult", commandResult); break;
    case Event::Kind::notify: e.field("notify", notify); break;
    case Event::Kind::taskMessages: e.field("taskMessages", taskMessages); break;
    }
}

SealedEvent SealedEvent::fromJSON(const Decoder& d) {
    SealedEvent r;
    d.required("kind", r.kind);
    d.optional("snapshot", r.snapshot);
    d.optional("task", r.task);
    d.optional("taskId", r.taskId);
    d.optional("commandResult", r.commandResult);
    d.optional("notify", r.notify);
    d.optional("taskMessages", r.taskMessages);
    if (!hasPayload(r)) d.dataError("kind", missingPayload(r.kind));
    SealedEvent only;
    only.kind = r.kind;
    switch (r.kind) {
    case Event::Kind::snapshot: only.snapshot = std::move(r.snapshot); break;
    case Event::Kind::taskUpdated: only.task = std::move(r.task); break;
    case Event::Kind::taskRemoved: only.taskId = std::move(r.taskId); break;
    case Event::Kind::commandResult: only.commandResult = std::move(r.commandResult); break;
    case Event::Kind::notify: only.notify = std::move(r.notify); break;
    case Event::Kind::taskMessages: only.taskMessages = std::move(r.taskMessages); break;
    }
    return only;
}

}  // namespace wendro
