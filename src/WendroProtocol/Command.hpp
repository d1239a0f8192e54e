#pragma once
// What the phone asks a host to do: one envelope carrying exactly the payload of its kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

// The payloads, one per kind, reached as Command::StartTask and so on. They live outside Command
// so that each is a complete type before Command holds it in a std::optional.
namespace CommandPayload {

// Start a task of one agent family in a project folder of the host.
struct StartTask {
  static constexpr std::size_t maxNewProjectNameLength = 80;    // characters, after trimming
  static constexpr std::size_t maxNewProjectParentLength = 1024;  // characters

  TaskSource source = TaskSource::codex;
  std::string projectPath{};
  std::string prompt{};
  std::optional<std::string> newProject{};
  std::optional<std::vector<MessageAttachment>> attachments{};
  std::optional<std::string> connectorId{};  // exactly for source acp
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<bool> autoApprove{};
  std::optional<bool> worktree{};  // only ever true
  std::optional<std::string> newProjectParent{};

  // Whether a name may become a new project folder; the host asks before it creates one.
  static bool isValidNewProjectName(std::string_view name);

  bool operator==(const StartTask&) const = default;
  void toJSON(Encoder& e) const;
  static StartTask fromJSON(const Decoder& d);
};

struct FollowUp {
  std::string taskId{};
  std::string prompt{};
  std::optional<std::vector<MessageAttachment>> attachments{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<bool> autoApprove{};

  bool operator==(const FollowUp&) const = default;
  void toJSON(Encoder& e) const;
  static FollowUp fromJSON(const Decoder& d);
};

struct Approve {
  enum class Decision { allow, deny };

  std::string taskId{};
  std::string requestId{};
  Decision decision = Decision::allow;
  // Question id -> the chosen answer texts.
  std::optional<std::map<std::string, std::vector<std::string>>> answers{};

  bool operator==(const Approve&) const = default;
  void toJSON(Encoder& e) const;
  static Approve fromJSON(const Decoder& d);
};

struct Interrupt {
  std::string taskId{};

  bool operator==(const Interrupt&) const = default;
  void toJSON(Encoder& e) const;
  static Interrupt fromJSON(const Decoder& d);
};

struct SetConnectorEnabled {
  ConnectorKind connector = ConnectorKind::codex;
  bool enabled = false;
  std::optional<std::string> connectorId{};  // exactly for connector acp

  ConnectorRef connectorRef() const { return ConnectorRef(connector, connectorId); }

  bool operator==(const SetConnectorEnabled&) const = default;
  void toJSON(Encoder& e) const;
  static SetConnectorEnabled fromJSON(const Decoder& d);
};

struct FetchMessages {
  std::string taskId{};
  std::optional<std::int64_t> limit{};

  bool operator==(const FetchMessages&) const = default;
  void toJSON(Encoder& e) const;
  static FetchMessages fromJSON(const Decoder& d);
};

struct FetchFile {
  std::string taskId{};
  std::string messageId{};
  std::string path{};

  bool operator==(const FetchFile&) const = default;
  void toJSON(Encoder& e) const;
  static FetchFile fromJSON(const Decoder& d);
};

struct FetchChanges {
  std::string taskId{};

  bool operator==(const FetchChanges&) const = default;
  void toJSON(Encoder& e) const;
  static FetchChanges fromJSON(const Decoder& d);
};

struct RemoteControl {
  bool enabled = false;

  bool operator==(const RemoteControl&) const = default;
  void toJSON(Encoder& e) const;
  static RemoteControl fromJSON(const Decoder& d);
};

struct MergeWorktree {
  std::string taskId{};

  bool operator==(const MergeWorktree&) const = default;
  void toJSON(Encoder& e) const;
  static MergeWorktree fromJSON(const Decoder& d);
};

struct DeleteTask {
  std::string taskId{};

  bool operator==(const DeleteTask&) const = default;
  void toJSON(Encoder& e) const;
  static DeleteTask fromJSON(const Decoder& d);
};

struct RemoveProject {
  std::string projectPath{};

  bool operator==(const RemoveProject&) const = default;
  void toJSON(Encoder& e) const;
  static RemoveProject fromJSON(const Decoder& d);
};

struct RestartConnector {
  ConnectorKind connector = ConnectorKind::codex;
  std::optional<std::string> connectorId{};  // exactly for connector acp

  ConnectorRef connectorRef() const { return ConnectorRef(connector, connectorId); }

  bool operator==(const RestartConnector&) const = default;
  void toJSON(Encoder& e) const;
  static RestartConnector fromJSON(const Decoder& d);
};

}  // namespace CommandPayload

struct Command {
  enum class Kind {
    startTask,
    followUp,
    approve,
    interrupt,
    setConnectorEnabled,
    fetchMessages,
    fetchFile,
    fetchChanges,
    remoteControl,
    mergeWorktree,
    deleteTask,
    removeProject,
    restartConnector,
  };

  using StartTask = CommandPayload::StartTask;
  using FollowUp = CommandPayload::FollowUp;
  using Approve = CommandPayload::Approve;
  using Interrupt = CommandPayload::Interrupt;
  using SetConnectorEnabled = CommandPayload::SetConnectorEnabled;
  using FetchMessages = CommandPayload::FetchMessages;
  using FetchFile = CommandPayload::FetchFile;
  using FetchChanges = CommandPayload::FetchChanges;
  using RemoteControl = CommandPayload::RemoteControl;
  using MergeWorktree = CommandPayload::MergeWorktree;
  using DeleteTask = CommandPayload::DeleteTask;
  using RemoveProject = CommandPayload::RemoveProject;
  using RestartConnector = CommandPayload::RestartConnector;

  std::string id{};
  std::string createdAt{};
  std::string agentId{};
  Kind kind = Kind::startTask;
  // Exactly the payload named by `kind` is present in a decoded command; the others stay absent.
  std::optional<StartTask> startTask{};
  std::optional<FollowUp> followUp{};
  std::optional<Approve> approve{};
  std::optional<Interrupt> interrupt{};
  std::optional<SetConnectorEnabled> setConnectorEnabled{};
  std::optional<FetchMessages> fetchMessages{};
  std::optional<FetchFile> fetchFile{};
  std::optional<FetchChanges> fetchChanges{};
  std::optional<RemoteControl> remoteControl{};
  std::optional<MergeWorktree> mergeWorktree{};
  std::optional<DeleteTask> deleteTask{};
  std::optional<RemoveProject> removeProject{};
  std::optional<RestartConnector> restartConnector{};

  // A command of the payload's kind holding that payload alone.
  static Command make(StartTask payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FollowUp payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(Approve payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(Interrupt payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(SetConnectorEnabled payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FetchMessages payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FetchFile payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(FetchChanges payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(RemoteControl payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(MergeWorktree payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(DeleteTask payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(RemoveProject payload, std::string createdAt, std::string id, std::string agentId);
  static Command make(RestartConnector payload, std::string createdAt, std::string id, std::string agentId);

  // Payloads of other kinds take part, though encoding never writes them.
  bool operator==(const Command&) const = default;
  // Writes the envelope and the kind's payload only; refuses a command whose payload is absent.
  void toJSON(Encoder& e) const;
  // Every present payload must pass its own rules; only the kind's payload is kept.
  static Command fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<Command::Kind> {
  static constexpr std::string_view typeName = "Kind";
  static constexpr std::array<std::string_view, 13> rawValues = {
      "startTask",     "followUp",      "approve",    "interrupt",     "setConnectorEnabled",
      "fetchMessages", "fetchFile",     "fetchChanges", "remoteControl", "mergeWorktree",
      "deleteTask",    "removeProject", "restartConnector"};
};

template <>
struct EnumInfo<CommandPayload::Approve::Decision> {
  static constexpr std::string_view typeName = "Decision";
  static constexpr std::array<std::string_view, 2> rawValues = {"allow", "deny"};
};

}  // namespace wendro
