#include "WendroProtocol/Command.hpp"

#include <tuple>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"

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
  const bool connectorOK =
      r.source == TaskSource::acp ? r.connectorId && isValidConnectorID(*r.connectorId) : !r.connectorId;
  if (!connectorOK) d.dataError("connectorId", "connectorId is required for source acp and only allowed there");
  if (r.worktree && (!*r.worktree || r.newProject || r.source == TaskSource::openclaw ||
                     UnicodeText::trimmed(r.projectPath).empty()))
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
// The envelope

namespace {

// The payload fields in the order of the kinds; each payload's key is its kind's raw value.
constexpr auto payloadFields = std::make_tuple(
    &Command::startTask, &Command::followUp, &Command::approve, &Command::interrupt, &Command::setConnectorEnabled,
    &Command::fetchMessages, &Command::fetchFile, &Command::fetchChanges, &Command::remoteControl,
    &Command::mergeWorktree, &Command::deleteTask, &Command::removeProject, &Command::restartConnector);
static_assert(std::tuple_size_v<decltype(payloadFields)> == EnumInfo<Command::Kind>::rawValues.size());

template <class F, std::size_t... I>
void forEachPayload(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}
template <class F>
void forEachPayload(F&& f) {
  forEachPayload(std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<decltype(payloadFields)>>{});
}

constexpr std::string_view payloadKey(std::size_t index) { return EnumInfo<Command::Kind>::rawValues[index]; }

bool hasPayloadOfKind(const Command& command) {
  bool present = false;
  forEachPayload([&](auto index) {
    if (static_cast<std::size_t>(command.kind) == index) present = (command.*std::get<index>(payloadFields)).has_value();
  });
  return present;
}

std::string missingPayloadText(Command::Kind kind) {
  return "payload for kind " + std::string(rawValue(kind)) + " is missing";
}

template <class Payload>
Command makeCommand(std::optional<Payload> Command::*field, Command::Kind kind, Payload payload, std::string createdAt,
                    std::string id, std::string agentId) {
  Command c;
  c.id = std::move(id);
  c.createdAt = std::move(createdAt);
  c.agentId = std::move(agentId);
  c.kind = kind;
  c.*field = std::move(payload);
  return c;
}

}  // namespace

#define WENDRO_COMMAND_MAKE(Type, member)                                                                     \
  Command Command::make(Type payload, std::string createdAt, std::string id, std::string agentId) {           \
    return makeCommand(&Command::member, Kind::member, std::move(payload), std::move(createdAt), std::move(id), \
                       std::move(agentId));                                                                   \
  }
WENDRO_COMMAND_MAKE(StartTask, startTask)
WENDRO_COMMAND_MAKE(FollowUp, followUp)
WENDRO_COMMAND_MAKE(Approve, approve)
WENDRO_COMMAND_MAKE(Interrupt, interrupt)
WENDRO_COMMAND_MAKE(SetConnectorEnabled, setConnectorEnabled)
WENDRO_COMMAND_MAKE(FetchMessages, fetchMessages)
WENDRO_COMMAND_MAKE(FetchFile, fetchFile)
WENDRO_COMMAND_MAKE(FetchChanges, fetchChanges)
WENDRO_COMMAND_MAKE(RemoteControl, remoteControl)
WENDRO_COMMAND_MAKE(MergeWorktree, mergeWorktree)
WENDRO_COMMAND_MAKE(DeleteTask, deleteTask)
WENDRO_COMMAND_MAKE(RemoveProject, removeProject)
WENDRO_COMMAND_MAKE(RestartConnector, restartConnector)
#undef WENDRO_COMMAND_MAKE

void Command::toJSON(Encoder& e) const {
  if (!hasPayloadOfKind(*this)) e.refuse("Command", missingPayloadText(kind));
  e.field("id", id);
  e.field("createdAt", createdAt);
  e.field("agentId", agentId);
  e.field("kind", kind);
  forEachPayload([&](auto index) {
    if (static_cast<std::size_t>(kind) == index) e.field(payloadKey(index), *(this->*std::get<index>(payloadFields)));
  });
}

Command Command::fromJSON(const Decoder& d) {
  Command r;
  d.required("id", r.id);
  d.required("createdAt", r.createdAt);
  d.required("agentId", r.agentId);
  d.required("kind", r.kind);
  forEachPayload([&](auto index) { d.optional(payloadKey(index), r.*std::get<index>(payloadFields)); });
  if (!hasPayloadOfKind(r)) d.dataError("kind", missingPayloadText(r.kind));
  forEachPayload([&](auto index) {
    if (static_cast<std::size_t>(r.kind) != index) (r.*std::get<index>(payloadFields)).reset();
  });
  return r;
}

}  // namespace wendro
