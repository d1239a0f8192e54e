#pragma once
// What the phone asks a host to do: one envelope carrying exactly the payload of its kind.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Message.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wendro {

// The payloads, one per kind, reached as Command::StartTask and so on. They live outside Command
// so that each is a complete type before Command holds one in its variant. Each says whether it
// only reads: such a command run again changes nothing.
namespace CommandPayload {

// Start a task of one agent family in a project folder of the host.
struct StartTask {
    static constexpr bool onlyReads = false;
    static constexpr std::size_t maxNewProjectNameLength = 80;      // characters, after trimming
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
    static constexpr bool onlyReads = false;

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
    static constexpr bool onlyReads = false;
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
    static constexpr bool onlyReads = false;

    std::string taskId{};

    bool operator==(const Interrupt&) const = default;
    void toJSON(Encoder& e) const;
    static Interrupt fromJSON(const Decoder& d);
};

struct SetConnectorEnabled {
    static constexpr bool onlyReads = false;

    ConnectorKind connector = ConnectorKind::codex;
    bool enabled = false;
    std::optional<std::string> connectorId{};  // exactly for connector acp

    ConnectorRef connectorRef() const { return ConnectorRef(connector, connectorId); }

    bool operator==(const SetConnectorEnabled&) const = default;
    void toJSON(Encoder& e) const;
    static SetConnectorEnabled fromJSON(const Decoder& d);
};

struct FetchMessages {
    static constexpr bool onlyReads = true;

    std::string taskId{};
    std::optional<std::int64_t> limit{};

    bool operator==(const FetchMessages&) const = default;
    void toJSON(Encoder& e) const;
    static FetchMessages fromJSON(const Decoder& d);
};

struct FetchFile {
    static constexpr bool onlyReads = true;

    std::string taskId{};
    std::string messageId{};
    std::string path{};

    bool operator==(const FetchFile&) const = default;
    void toJSON(Encoder& e) const;
    static FetchFile fromJSON(const Decoder& d);
};

struct FetchChanges {
    static constexpr bool onlyReads = true;

    std::string taskId{};

    bool operator==(const FetchChanges&) const = default;
    void toJSON(Encoder& e) const;
    static FetchChanges fromJSON(const Decoder& d);
};

struct RemoteControl {
    static constexpr bool onlyReads = false;

    bool enabled = false;

    bool operator==(const RemoteControl&) const = default;
    void toJSON(Encoder& e) const;
    static RemoteControl fromJSON(const Decoder& d);
};

struct MergeWorktree {
    static constexpr bool onlyReads = false;

    std::string taskId{};

    bool operator==(const MergeWorktree&) const = default;
    void toJSON(Encoder& e) const;
    static MergeWorktree fromJSON(const Decoder& d);
};

struct DeleteTask {
    static constexpr bool onlyReads = false;

    std::string taskId{};

    bool operator==(const DeleteTask&) const = default;
    void toJSON(Encoder& e) const;
    static DeleteTask fromJSON(const Decoder& d);
};

struct RemoveProject {
    static constexpr bool onlyReads = false;

    std::string projectPath{};

    bool operator==(const RemoveProject&) const = default;
    void toJSON(Encoder& e) const;
    static RemoveProject fromJSON(const Decoder& d);
};

struct RestartConnector {
    static constexpr bool onlyReads = false;

    ConnectorKind connector = ConnectorKind::codex;
    std::optional<std::string> connectorId{};  // exactly for connector acp

    ConnectorRef connectorRef() const { return ConnectorRef(connector, connectorId); }

    bool operator==(const RestartConnector&) const = default;
    void toJSON(Encoder& e) const;
    static RestartConnector fromJSON(const Decoder& d);
};

}  // namespace CommandPayload

struct Command : HoldsOnePayload<Command> {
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

    // The payloads in the order of the kinds: the one held names the command's kind.
    using Payload = std::variant<StartTask, FollowUp, Approve, Interrupt, SetConnectorEnabled, FetchMessages, FetchFile,
                                 FetchChanges, RemoteControl, MergeWorktree, DeleteTask, RemoveProject, RestartConnector>;

    std::string id{};
    std::string createdAt{};
    std::string agentId{};
    Payload content{};

    Kind kind() const { return static_cast<Kind>(content.index()); }
    // Run again, it changes nothing.
    bool onlyReads() const {
        return std::visit([](const auto& payload) { return std::decay_t<decltype(payload)>::onlyReads; }, content);
    }

    // A command of the payload's kind.
    template <class P>
    requires isAlternativeOf<P, Payload>
    static Command make(P payload, std::string createdAt, std::string id, std::string agentId) {
        return Command{{}, std::move(id), std::move(createdAt), std::move(agentId), Payload(std::move(payload))};
    }

    bool operator==(const Command&) const = default;
    // Writes the envelope and its payload under the kind's name.
    void toJSON(Encoder& e) const;
    // Every present payload must pass its own rules, whatever the kind; only the kind's payload is kept.
    static Command fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<Command::Kind> {
    static constexpr std::string_view typeName = "Kind";
    static constexpr std::array<std::string_view, 13> rawValues = {
        "startTask",    "followUp",      "approve",       "interrupt",  "setConnectorEnabled", "fetchMessages",   "fetchFile",
        "fetchChanges", "remoteControl", "mergeWorktree", "deleteTask", "removeProject",       "restartConnector"};
};

static_assert(std::variant_size_v<Command::Payload> == EnumInfo<Command::Kind>::rawValues.size());

template <>
struct EnumInfo<CommandPayload::Approve::Decision> {
    static constexpr std::string_view typeName = "Decision";
    static constexpr std::array<std::string_view, 2> rawValues = {"allow", "deny"};
};

}  // namespace wendro
