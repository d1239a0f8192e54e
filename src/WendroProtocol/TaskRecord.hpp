#pragma once
// One task as the phone sees it, what it waits for from the user, and the task ids of Agent
// Client Protocol sessions.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

enum class TaskStatus { running, waitingApproval, waitingInput, completed, failed, interrupted, idle };

template <>
struct EnumInfo<TaskStatus> {
    static constexpr std::string_view typeName = "TaskStatus";
    static constexpr std::array<std::string_view, 7> rawValues = {"running", "waitingApproval", "waitingInput", "completed",
                                                                  "failed",  "interrupted",     "idle"};
};

// A turn is under way: running or waiting for the user. The other statuses are resting ones.
constexpr bool isActive(TaskStatus status) {
    return status == TaskStatus::running || status == TaskStatus::waitingApproval || status == TaskStatus::waitingInput;
}

// The agent family that runs a task; the same cases, in the same order, as ConnectorKind.
enum class TaskSource { codex, claude, hermes, pi, openclaw, acp, dsh };

template <>
struct EnumInfo<TaskSource> {
    static constexpr std::string_view typeName = "TaskSource";
    static constexpr std::array<std::string_view, 7> rawValues = EnumInfo<ConnectorKind>::rawValues;
};

constexpr ConnectorKind connectorKind(TaskSource source) { return static_cast<ConnectorKind>(source); }
constexpr TaskSource taskSource(ConnectorKind kind) { return static_cast<TaskSource>(kind); }

// watch: started from the phone through this host; desktop: started at the computer.
enum class TaskOrigin { watch, desktop };

template <>
struct EnumInfo<TaskOrigin> {
    static constexpr std::string_view typeName = "TaskOrigin";
    static constexpr std::array<std::string_view, 2> rawValues = {"watch", "desktop"};
};

struct PendingOption {
    std::string label{};
    std::optional<std::string> description{};

    bool operator==(const PendingOption&) const = default;
    void toJSON(Encoder& e) const;
    static PendingOption fromJSON(const Decoder& d);
};

struct PendingQuestion {
    // Connectors keep the first 16 options of a question.
    static constexpr std::size_t maxOptions = 16;

    std::string id{};  // identity within its request
    std::string question{};
    std::optional<std::string> header{};
    std::optional<bool> multiSelect{};  // absent counts as false
    std::vector<PendingOption> options{};

    // Stores multiSelect as present true, or absent for false.
    static PendingQuestion make(std::string id, std::string question, std::optional<std::string> header, bool multiSelect,
                                std::vector<PendingOption> options);
    bool isMultiSelect() const { return multiSelect.value_or(false); }

    bool operator==(const PendingQuestion&) const = default;
    void toJSON(Encoder& e) const;
    static PendingQuestion fromJSON(const Decoder& d);
};

struct PendingRequest {
    enum class Kind { command, fileChange, permission, input };

    // Connectors keep the first 8 questions of a request.
    static constexpr std::size_t maxQuestions = 8;

    std::string id{};  // the phone's answer names it
    Kind kind = Kind::command;
    std::string summary{};
    std::optional<std::string> detail{};
    std::optional<std::string> question{};
    std::optional<std::vector<PendingQuestion>> questions{};

    bool operator==(const PendingRequest&) const = default;
    void toJSON(Encoder& e) const;
    static PendingRequest fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<PendingRequest::Kind> {
    static constexpr std::string_view typeName = "Kind";
    static constexpr std::array<std::string_view, 4> rawValues = {"command", "fileChange", "permission", "input"};
};

// Decoding ties source, connectorId, model and effort together; constructing checks nothing.
struct TaskRecord {
    // The host's task store keeps at most this many artifacts per task.
    static constexpr std::size_t maxArtifacts = 10;

    std::string id{};
    std::string agentId{};
    TaskSource source = TaskSource::codex;
    std::string title{};
    std::string projectPath{};
    std::string projectName{};
    TaskStatus status = TaskStatus::running;
    std::optional<std::string> lastMessage{};
    std::optional<PendingRequest> pendingRequest{};
    TaskOrigin origin = TaskOrigin::watch;
    bool controllable = false;
    std::string startedAt{};
    std::string updatedAt{};
    std::optional<std::vector<Artifact>> artifacts{};
    std::optional<bool> outsideProject{};
    std::optional<std::string> worktreePath{};
    std::optional<SystemPermissionNotice> systemPermission{};
    std::optional<std::string> connectorId{};  // exactly for source acp
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<bool> autoApprove{};
    std::optional<FailureDiagnosis> diagnosis{};

    // The worktree when the task runs in one, else the project folder.
    const std::string& workingDirectory() const { return worktreePath ? *worktreePath : projectPath; }
    // The connector that runs the task; connectorId counts only for acp.
    ConnectorRef connectorRef() const { return ConnectorRef(connectorKind(source), connectorId); }

    bool operator==(const TaskRecord&) const = default;
    void toJSON(Encoder& e) const;
    static TaskRecord fromJSON(const Decoder& d);
};

// Task ids of ACP sessions: "acp:" + connector id + ":" + session id (which may hold ":").
namespace AcpTaskID {

struct Parts {
    std::string connectorId{};
    std::string sessionId{};
    bool operator==(const Parts&) const = default;
};

// Does not validate its arguments.
std::string make(std::string_view connectorId, std::string_view sessionId);
// The parts of a valid ACP task id: a valid connector id and a non-empty session id.
std::optional<Parts> parse(std::string_view text);

}  // namespace AcpTaskID

}  // namespace wendro
