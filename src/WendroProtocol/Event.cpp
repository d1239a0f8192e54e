#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <utility>

namespace wendro {

Notify Notify::taskApproval(std::string taskId, std::string requestId, std::string title, std::string body,
                            std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskApproval, std::move(title), std::move(body), std::move(requestId),
                std::move(agentName)};
}

Notify Notify::taskInput(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskInput, std::move(title), std::move(body), std::nullopt,
                std::move(agentName)};
}

Notify Notify::taskDone(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskDone, std::move(title), std::move(body), std::nullopt,
                std::move(agentName)};
}

Notify Notify::taskFailed(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
  return Notify{std::move(taskId), Category::taskFailed, std::move(title), std::move(body), std::nullopt,
                std::move(agentName)};
}

void Notify::toJSON(Encoder& e) const {
  e.field("taskId", taskId);
  e.field("category", category);
  e.field("title", title);
  e.field("body", body);
  e.field("requestId", requestId);
  e.field("agentName", agentName);
}

Notify Notify::fromJSON(const Decoder& d) {
  Notify r;
  d.required("taskId", r.taskId);
  d.required("category", r.category);
  d.required("title", r.title);
  d.required("body", r.body);
  d.optional("requestId", r.requestId);
  d.optional("agentName", r.agentName);
  return r;
}

Event Event::makeSnapshot(Snapshot snapshot) {
  Event e;
  e.kind = Kind::snapshot;
  e.snapshot = std::move(snapshot);
  return e;
}

Event Event::makeTaskUpdated(TaskRecord task) {
  Event e;
  e.kind = Kind::taskUpdated;
  e.task = std::move(task);
  return e;
}

Event Event::makeTaskRemoved(std::string taskId) {
  Event e;
  e.kind = Kind::taskRemoved;
  e.taskId = std::move(taskId);
  return e;
}

Event Event::makeCommandResult(CommandResult result) {
  Event e;
  e.kind = Kind::commandResult;
  e.commandResult = std::move(result);
  return e;
}

Event Event::makeNotify(Notify notify) {
  Event e;
  e.kind = Kind::notify;
  e.notify = std::move(notify);
  return e;
}

Event Event::makeTaskMessages(TaskMessages messages) {
  Event e;
  e.kind = Kind::taskMessages;
  e.taskMessages = std::move(messages);
  return e;
}

namespace {

std::string missingPayloadText(Event::Kind kind) {
  return "payload for kind " + std::string(rawValue(kind)) + " is missing";
}

bool hasPayloadOf(const Event& event, Event::Kind kind) {
  switch (kind) {
    case Event::Kind::snapshot: return event.snapshot.has_value();
    case Event::Kind::taskUpdated: return event.task.has_value();
    case Event::Kind::taskRemoved: return event.taskId.has_value();
    case Event::Kind::commandResult: return event.commandResult.has_value();
    case Event::Kind::notify: return event.notify.has_value();
    case Event::Kind::taskMessages: return event.taskMessages.has_value();
  }
  return false;
}

}  // namespace

void Event::toJSON(Encoder& e) const {
  if (!hasPayloadOf(*this, kind)) e.refuse("Event", missingPayloadText(kind));
  e.field("kind", kind);
  switch (kind) {
    case Kind::snapshot: e.field("snapshot", *snapshot); break;
    case Kind::taskUpdated: e.field("task", *task); break;
    case Kind::taskRemoved: e.field("taskId", *taskId); break;
    case Kind::commandResult: e.field("commandResult", *commandResult); break;
    case Kind::notify: e.field("notify", *notify); break;
    case Kind::taskMessages: e.field("taskMessages", *taskMessages); break;
  }
}

Event Event::fromJSON(const Decoder& d) {
  Event decoded;
  d.required("kind", decoded.kind);
  d.optional("snapshot", decoded.snapshot);
  d.optional("task", decoded.task);
  d.optional("taskId", decoded.taskId);
  d.optional("commandResult", decoded.commandResult);
  d.optional("notify", decoded.notify);
  d.optional("taskMessages", decoded.taskMessages);
  if (!hasPayloadOf(decoded, decoded.kind)) d.dataError("kind", missingPayloadText(decoded.kind));

  Event r;
  r.kind = decoded.kind;
  switch (decoded.kind) {
    case Kind::snapshot: r.snapshot = std::move(decoded.snapshot); break;
    case Kind::taskUpdated: r.task = std::move(decoded.task); break;
    case Kind::taskRemoved: r.taskId = std::move(decoded.taskId); break;
    case Kind::commandResult: r.commandResult = std::move(decoded.commandResult); break;
    case Kind::notify: r.notify = std::move(decoded.notify); break;
    case Kind::taskMessages: r.taskMessages = std::move(decoded.taskMessages); break;
  }
  return r;
}

}  // namespace wendro
