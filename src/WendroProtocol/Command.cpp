#include "WendroProtocol/Command.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>

namespace wendro {

// ---------------------------------------------------------------------------------------------
// Task payloads

bool Command::StartTask::isValidNewProjectName(std::string_view name) {
    const std::string_view trimmed = UnicodeText::trimmed(name);
    if (trimmed.empty()) return false;
    if (UnicodeText::characterCount(trimmed) > maxNewProjectNameLength) return false;
    if (trimmed.front() == '.') return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(trimmed.data());
    const auto length = static_cast<std::int32_t>(trimmed.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c == '/' || c == '\\' || c == ':') return false;
        if (c >= 0) {
            const auto type = u_charType(c);
            if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return false;
        }
    }
    return true;
}

void Command::StartTask::toJSON(Encoder& e) const {
    e.field("source", source);
    e.field("projectPath", projectPath);
    e.field("prompt", prompt);
    e.field("newProject", newProject);
    e.field("attachments", attachments);
    e.field("connectorId", connectorId);
    e.field("model", model);
    e.field("effort", effort);
    e.field("autoApprove", autoApprove);
    e.field("worktree", worktree);
    e.field("newProjectParent", newProjectParent);
}

Command::StartTask Command::StartTask::fromJSON(const Decoder& d) {
    StartTask r;
    d.required("source", r.source);
    d.required("projectPath", r.projectPath);
    d.required("prompt", r.prompt);
    d.optional("newProject", r.newProject);
    d.optional("attachments", r.attachments);
    d.optional("connectorId", r.connectorId);
    d.optional("model", r.model);
    d.optional("effort", r.effort);
    d.optional("autoApprove", r.autoApprove);
    d.optional("worktree", r.worktree);
    d.optional("newProjectParent", r.newProjectParent);

    if (r.newProjectParent && (!r.newProject || r.newProjectParent->empty() ||
                               UnicodeText::characterCount(*r.newProjectParent) > maxNewProjectParentLength))
        d.dataError("newProjectParent", "newProjectParent must be a non-empty path and only appear with newProject");
    if (r.model && !isValidModelID(*r.model)) d.dataError("model", "invalid model id");
    if (r.effort && !isValidEffort(*r.effort)) d.dataError("effort", "invalid effort");
    const bool connectorOK = r.source == TaskSource::acp ? r.connectorId && isValidConnectorID(*r.connectorId) : !r.connectorId;
    if (!connectorOK) d.dataError("connectorId", "connectorId is required for source acp and only allowed there");
    if (r.worktree &&
        (!*r.worktree || r.newProject || r.source == TaskSource::openclaw || UnicodeText::trimmed(r.projectPath).empty()))
        d.dataError("worktree", "worktree must be true, with a non-empty projectPath, without newProject, not for openclaw");
    return r;
}

void Command::FollowUp::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("prompt", prompt);
    e.field("attachments", attachments);
    e.field("model", model);
    e.field("effort", effort);
    e.field("autoApprove", autoApprove);
}

Command::FollowUp Command::FollowUp::fromJSON(const Decoder& d) {
    FollowUp r;
    d.required("taskId", r.taskId);
    d.required("prompt", r.prompt);
    d.optional("attachments", r.attachments);
    d.optional("model", r.model);
    d.optional("effort", r.effort);
    d.optional("autoApprove", r.autoApprove);
    if (r.model && !isValidModelID(*r.model)) d.dataError("model", "invalid model id");
    if (r.effort && !isValidEffort(*r.effort)) d.dataError("effort", "invalid effort");
    return r;
}

void Command::Approve::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("requestId", requestId);
    e.field("decision", decision);
    e.field("answers", answers);
}

Command::Approve Command::Approve::fromJSON(const Decoder& d) {
    Approve r;
    d.required("taskId", r.taskId);
    d.required("requestId", r.requestId);
    d.required("decision", r.decision);
    d.optional("answers", r.answers);
    return r;
}

void Command::Interrupt::toJSON(Encoder& e) const { e.field("taskId", taskId); }

Command::Interrupt Command::Interrupt::fromJSON(const Decoder& d) {
    Interrupt r;
    d.required("taskId", r.taskId);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Host and connector payloads

namespace {

void checkConnectorId(const Decoder& d, ConnectorKind connector, const std::optional<std::string>& connectorId) {
    const bool ok = connector == ConnectorKind::acp ? connectorId && isValidConnectorID(*connectorId) : !connectorId;
    if (!ok) d.dataError("connectorId", "connectorId is required for connector acp and only allowed there");
}

}  // namespace

void Command::SetConnectorEnabled::toJSON(Encoder& e) const {
    e.field("connector", connector);
    e.field("enabled", enabled);
    e.field("connectorId", connectorId);
}

Command::SetConnectorEnabled Command::SetConnectorEnabled::fromJSON(const Decoder& d) {
    SetConnectorEnabled r;
    d.required("connector", r.connector);
    d.required("enabled", r.enabled);
    d.optional("connectorId", r.connectorId);
    checkConnectorId(d, r.connector, r.connectorId);
    return r;
}

void Command::RestartConnector::toJSON(Encoder& e) const {
    e.field("connector", connector);
    e.field("connectorId", connectorId);
}

Command::RestartConnector Command::RestartConnector::fromJSON(const Decoder& d) {
    RestartConnector r;
    d.required("connector", r.connector);
    d.optional("connectorId", r.connectorId);
    checkConnectorId(d, r.connector, r.connectorId);
    return r;
}

void Command::FetchMessages::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("limit", limit);
}

Command::FetchMessages Command::FetchMessages::fromJSON(const Decoder& d) {
    FetchMessages r;
    d.required("taskId", r.taskId);
    d.optional("limit", r.limit);
    return r;
}

void Command::FetchFile::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("messageId", messageId);
    e.field("path", path);
}

Command::FetchFile Command::FetchFile::fromJSON(const Decoder& d) {
    FetchFile r;
    d.required("taskId", r.taskId);
    d.required("messageId", r.messageId);
    d.required("path", r.path);
    return r;
}

void Command::FetchChanges::toJSON(Encoder& e) const { e.field("taskId", taskId); }

Command::FetchChanges Command::FetchChanges::fromJSON(const Decoder& d) {
    FetchChanges r;
    d.required("taskId", r.taskId);
    return r;
}

void Command::RemoteControl::toJSON(Encoder& e) const { e.field("enabled", enabled); }

Command::RemoteControl Command::RemoteControl::fromJSON(const Decoder& d) {
    RemoteControl r;
    d.required("enabled", r.enabled);
    return r;
}

void Command::MergeWorktree::toJSON(Encoder& e) const { e.field("taskId", taskId); }

Command::MergeWorktree Command::MergeWorktree::fromJSON(const Decoder& d) {
    MergeWorktree r;
    d.required("taskId", r.taskId);
    return r;
}

void Command::DeleteTask::toJSON(Encoder& e) const { e.field("taskId", taskId); }

Command::DeleteTask Command::DeleteTask::fromJSON(const Decoder& d) {
    DeleteTask r;
    d.required("taskId", r.taskId);
    if (r.taskId.empty()) d.dataError("taskId", "taskId must not be empty");
    return r;
}

void Command::RemoveProject::toJSON(Encoder& e) const { e.field("projectPath", projectPath); }

Command::RemoveProject Command::RemoveProject::fromJSON(const Decoder& d) {
    RemoveProject r;
    d.required("projectPath", r.projectPath);
    if (r.projectPath.empty()) d.dataError("projectPath", "projectPath must not be empty");
    return r;
}

// ---------------------------------------------------------------------------------------------
// The envelope: each payload's key is its kind's raw value.

void Command::toJSON(Encoder& e) const {
    e.field("id", id);
    e.field("createdAt", createdAt);
    e.field("agentId", agentId);
    e.field("kind", kind());
    encodeKindPayload(e, content, EnumInfo<Kind>::rawValues);
}

Command Command::fromJSON(const Decoder& d) {
    Command r;
    Kind kind = Kind::startTask;
    d.required("id", r.id);
    d.required("createdAt", r.createdAt);
    d.required("agentId", r.agentId);
    d.required("kind", kind);
    decodeKindPayload(d, kind, EnumInfo<Kind>::rawValues, r.content);
    return r;
}

}  // namespace wendro
