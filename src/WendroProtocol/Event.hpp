#pragma once
// One message from the host to the phone: what changed, with exactly the payload of its kind.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/TaskRecord.hpp"

namespace wendro {

// Asks the phone to alert its user about a task.
struct Notify {
  enum class Category { taskApproval, taskInput, taskDone, taskFailed };

  std::string taskId{};
  Category category = Category::taskApproval;
  std::string title{};
  std::string body{};
  std::optional<std::string> requestId{};
  std::optional<std::string> agentName{};

  static Notify taskApproval(std::string taskId, std::string requestId, std::string title, std::string body,
                             std::optional<std::string> agentName = std::nullopt);
  static Notify taskInput(std::string taskId, std::string title, std::string body,
                          std::optional<std::string> agentName = std::nullopt);
  static Notify taskDone(std::string taskId, std::string title, std::string body,
                         std::optional<std::string> agentName = std::nullopt);
  static Notify taskFailed(std::string taskId, std::string title, std::string body,
                           std::optional<std::string> agentName = std::nullopt);

  bool operator==(const Notify&) const = default;
  void toJSON(Encoder& e) const;
  static Notify fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<Notify::Category> {
  static constexpr std::string_view typeName = "Category";
  static constexpr std::array<std::string_view, 4> rawValues = {"TASK_APPROVAL", "TASK_INPUT", "TASK_DONE",
                                                                "TASK_FAILED"};
};

struct Event {
  enum class Kind { snapshot, taskUpdated, taskRemoved, commandResult, notify, taskMessages };

  Kind kind = Kind::snapshot;
  std::optional<Snapshot> snapshot{};
  std::optional<TaskRecord> task{};
  std::optional<std::string> taskId{};
  std::optional<CommandResult> commandResult{};
  std::optional<Notify> notify{};
  std::optional<TaskMessages> taskMessages{};

  // One constructor per kind: that kind's payload and no other.
  static Event makeSnapshot(Snapshot snapshot);
  static Event makeTaskUpdated(TaskRecord task);
  static Event makeTaskRemoved(std::string taskId);
  static Event makeCommandResult(CommandResult result);
  static Event makeNotify(Notify notify);
  static Event makeTaskMessages(TaskMessages messages);

  // Payloads of other kinds take part, so an event carrying a stray payload differs from one without.
  bool operator==(const Event&) const = default;
  // Writes `kind` and the kind's payload only; refuses an event whose payload is absent.
  void toJSON(Encoder& e) const;
  // Keeps only the kind's payload, after every present payload has decoded by its own rules.
  static Event fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<Event::Kind> {
  static constexpr std::string_view typeName = "Kind";
  static constexpr std::array<std::string_view, 6> rawValues = {"snapshot",      "taskUpdated", "taskRemoved",
                                                                "commandResult", "notify",      "taskMessages"};
};

}  // namespace wendro
