#include "WendroProtocol/Event.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <utility>

namespace wendro {

Notify Notify::taskApproval(std::string taskId, std::string requestId, std::string title, std::string body,
                            std::optional<std::string> agentName) {
    return Notify{std::move(taskId), Category::taskApproval, std::move(title),
                  std::move(body),   std::move(requestId),   std::move(agentName)};
}

Notify Notify::taskInput(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
    return Notify{std::move(taskId), Category::taskInput, std::move(title),
                  std::move(body),   std::nullopt,        std::move(agentName)};
}

Notify Notify::taskDone(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
    return Notify{std::move(taskId), Category::taskDone, std::move(title), std::move(body), std::nullopt, std::move(agentName)};
}

Notify Notify::taskFailed(std::string taskId, std::string title, std::string body, std::optional<std::string> agentName) {
    return Notify{std::move(taskId), Category::taskFailed, std::move(title),
                  std::move(body),   std::nullopt,         std::move(agentName)};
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

void Event::TaskRemoved::encodeJSONValue(Encoder& e) const { e.writeString(taskId); }

Event::TaskRemoved Event::TaskRemoved::decodeJSONValue(const Decoder& d) { return TaskRemoved{detail::decodeStringRef(d)}; }

Event Event::makeSnapshot(Snapshot snapshot) { return Event{{}, std::move(snapshot)}; }
Event Event::makeTaskUpdated(TaskRecord task) { return Event{{}, std::move(task)}; }
Event Event::makeTaskRemoved(std::string taskId) { return Event{{}, TaskRemoved{std::move(taskId)}}; }
Event Event::makeCommandResult(CommandResult result) { return Event{{}, std::move(result)}; }
Event Event::makeNotify(Notify notify) { return Event{{}, std::move(notify)}; }
Event Event::makeTaskMessages(TaskMessages messages) { return Event{{}, std::move(messages)}; }

namespace {

// Each payload's key, in the order of the kinds.
constexpr std::array<std::string_view, 6> payloadKeys = {"snapshot",      "task",   "taskId",
                                                         "commandResult", "notify", "taskMessages"};

}  // namespace

void Event::toJSON(Encoder& e) const {
    e.field("kind", kind());
    encodeKindPayload(e, content, payloadKeys);
}

Event Event::fromJSON(const Decoder& d) {
    Kind kind = Kind::snapshot;
    d.required("kind", kind);
    Event r;
    decodeKindPayload(d, kind, payloadKeys, r.content);
    return r;
}

}  // namespace wendro
