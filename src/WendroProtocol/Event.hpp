#pragma once
// One message from the host to the phone: what changed, with exactly the payload of its kind.

#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
    static constexpr std::array<std::string_view, 4> rawValues = {"TASK_APPROVAL", "TASK_INPUT", "TASK_DONE", "TASK_FAILED"};
};

struct Event : HoldsOnePayload<Event> {
    enum class Kind { snapshot, taskUpdated, taskRemoved, commandResult, notify, taskMessages };

    // The id of the task gone; on the wire the string alone.
    struct TaskRemoved {
        std::string taskId{};

        bool operator==(const TaskRemoved&) const = default;
        void encodeJSONValue(Encoder& e) const;
        static TaskRemoved decodeJSONValue(const Decoder& d);
    };

    // The payloads in the order of the kinds: the one held names the event's kind.
    using Payload = std::variant<Snapshot, TaskRecord, TaskRemoved, CommandResult, Notify, TaskMessages>;

    Payload content{};

    Kind kind() const { return static_cast<Kind>(content.index()); }

    // One constructor per kind.
    static Event makeSnapshot(Snapshot snapshot);
    static Event makeTaskUpdated(TaskRecord task);
    static Event makeTaskRemoved(std::string taskId);
    static Event makeCommandResult(CommandResult result);
    static Event makeNotify(Notify notify);
    static Event makeTaskMessages(TaskMessages messages);

    bool operator==(const Event&) const = default;
    // Writes `kind` and the payload under its key (the kind's name; `task` and `taskId` for the
    // task's updates and removals).
    void toJSON(Encoder& e) const;
    // Every present payload must pass its own rules, whatever the kind; only the kind's payload is kept.
    static Event fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<Event::Kind> {
    static constexpr std::string_view typeName = "Kind";
    static constexpr std::array<std::string_view, 6> rawValues = {"snapshot",      "taskUpdated", "taskRemoved",
                                                                  "commandResult", "notify",      "taskMessages"};
};

static_assert(std::variant_size_v<Event::Payload> == EnumInfo<Event::Kind>::rawValues.size());

}  // namespace wendro
