#include "WendroProtocol/TaskRecord.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void PendingOption::toJSON(Encoder& e) const {
    e.field("label", label);
    e.field("description", description);
}

PendingOption PendingOption::fromJSON(const Decoder& d) {
    PendingOption r;
    d.required("label", r.label);
    d.optional("description", r.description);
    return r;
}

PendingQuestion PendingQuestion::make(std::string id, std::string question, std::optional<std::string> header, bool multiSelect,
                                      std::vector<PendingOption> options) {
    return PendingQuestion{std::move(id), std::move(question), std::move(header),
                           multiSelect ? std::optional<bool>(true) : std::nullopt, std::move(options)};
}

void PendingQuestion::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("question", question);
    e.field("header", header);
    e.field("multiSelect", multiSelect);
    e.field("options", options);
}

PendingQuestion PendingQuestion::fromJSON(const Decoder& d) {
    PendingQuestion r;
    d.required("id", r.id);
    d.required("question", r.question);
    d.optional("header", r.header);
    d.optional("multiSelect", r.multiSelect);
    d.required("options", r.options);
    return r;
}

void PendingRequest::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("kind", kind);
    e.field("summary", summary);
    e.field("detail", detail);
    e.field("question", question);
    e.field("questions", questions);
}

PendingRequest PendingRequest::fromJSON(const Decoder& d) {
    PendingRequest r;
    d.required("id", r.id);
    d.required("kind", r.kind);
    d.required("summary", r.summary);
    d.optional("detail", r.detail);
    d.optional("question", r.question);
    d.optional("questions", r.questions);
    return r;
}

void TaskRecord::toJSON(Encoder& e) const {
    // In key order, as the writer lays them out: then it has nothing to sort.
    e.field("agentId", agentId);
    e.field("artifacts", artifacts);
    e.field("autoApprove", autoApprove);
    e.field("connectorId", connectorId);
    e.field("controllable", controllable);
    e.field("diagnosis", diagnosis);
    e.field("effort", effort);
    e.field("id", id);
    e.field("lastMessage", lastMessage);
    e.field("model", model);
    e.field("origin", origin);
    e.field("outsideProject", outsideProject);
    e.field("pendingRequest", pendingRequest);
    e.field("projectName", projectName);
    e.field("projectPath", projectPath);
    e.field("source", source);
    e.field("startedAt", startedAt);
    e.field("status", status);
    e.field("systemPermission", systemPermission);
    e.field("title", title);
    e.field("updatedAt", updatedAt);
    e.field("worktreePath", worktreePath);
}

TaskRecord TaskRecord::fromJSON(const Decoder& d) {
    TaskRecord r;
    d.required("id", r.id);
    d.required("agentId", r.agentId);
    d.required("source", r.source);
    d.required("title", r.title);
    d.required("projectPath", r.projectPath);
    d.required("projectName", r.projectName);
    d.required("status", r.status);
    d.optional("lastMessage", r.lastMessage);
    d.optional("pendingRequest", r.pendingRequest);
    d.required("origin", r.origin);
    d.required("controllable", r.controllable);
    d.required("startedAt", r.startedAt);
    d.required("updatedAt", r.updatedAt);
    d.optional("artifacts", r.artifacts);
    d.optional("outsideProject", r.outsideProject);
    d.optional("worktreePath", r.worktreePath);
    d.optional("systemPermission", r.systemPermission);
    d.optional("connectorId", r.connectorId);
    d.optional("model", r.model);
    d.optional("effort", r.effort);
    d.optional("autoApprove", r.autoApprove);
    d.optional("diagnosis", r.diagnosis);

    if (r.model && !isValidModelID(*r.model)) d.dataError("model", "invalid model id");
    if (r.effort && !isValidEffort(*r.effort)) d.dataError("effort", "invalid effort");
    if (r.source == TaskSource::acp) {
        if (!r.connectorId || !isValidConnectorID(*r.connectorId)) {
            d.dataError("connectorId", "source acp needs a valid connectorId");
        }
    } else if (r.connectorId) {
        d.dataError("connectorId", "connectorId is only allowed for source acp");
    }
    return r;
}

namespace AcpTaskID {

std::string make(std::string_view connectorId, std::string_view sessionId) {
    std::string id = "acp:";
    id += connectorId;
    id.push_back(':');
    id += sessionId;
    return id;
}

std::optional<Parts> parse(std::string_view text) {
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos || text.substr(0, first) != "acp") return std::nullopt;
    const std::size_t second = text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view connectorId = text.substr(first + 1, second - first - 1);
    std::string_view sessionId = text.substr(second + 1);
    if (!isValidConnectorID(connectorId) || sessionId.empty()) return std::nullopt;
    return Parts{std::string(connectorId), std::string(sessionId)};
}

}  // namespace AcpTaskID

}  // namespace wendro
