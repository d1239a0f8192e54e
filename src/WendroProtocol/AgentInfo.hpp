#pragma once
// A host as the phone sees it, with the names of its connectors: connector kinds, platforms,
// connector references and the character rules of connector ids, model ids and effort values.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// One per supported agent family; only `acp` connectors carry a connector id.
enum class ConnectorKind { codex, claude, hermes, pi, openclaw, acp, dsh };

template <>
struct EnumInfo<ConnectorKind> {
    static constexpr std::string_view typeName = "ConnectorKind";
    static constexpr std::array<std::string_view, 7> rawValues = {"codex", "claude", "hermes", "pi", "openclaw", "acp", "dsh"};
};

// The host's operating system; `other` carries any other name through unchanged.
enum class AgentPlatformCase { macos, linux, windows, other };

template <>
struct EnumInfo<AgentPlatformCase> {
    static constexpr std::string_view typeName = "AgentPlatform";
    static constexpr std::array<std::string_view, 3> rawValues = {"macos", "linux", "windows"};
    static constexpr AgentPlatformCase catchAll = AgentPlatformCase::other;
};

using AgentPlatform = OpenEnum<AgentPlatformCase>;

// Lowercase ASCII letters, digits and "-" (true for the empty text).
bool hasOnlySlugCharacters(std::string_view text);
// ASCII letters, digits and ".", "_", ":", "/", "-" (true for the empty text).
bool hasOnlyModelIDCharacters(std::string_view text);
// 1 to 32 slug characters; a leading "-" is allowed.
bool isValidConnectorID(std::string_view text);
// 1 to 64 model-id characters, not starting with "-".
bool isValidModelID(std::string_view text);
// 1 to 16 slug characters, not starting with "-".
bool isValidEffort(std::string_view text);

// Names one connector of a host: a kind, plus a connector id for `acp`. Text form "codex" or
// "acp:<id>"; ordered by that text.
struct ConnectorRef {
    static constexpr std::size_t maxIDLength = 32;

    ConnectorKind kind = ConnectorKind::codex;
    std::optional<std::string> id{};

    ConnectorRef() = default;
    // Keeps the id only for `acp`; does not validate it.
    ConnectorRef(ConnectorKind kind, std::optional<std::string> id = std::nullopt);
    static ConnectorRef acp(std::string id);

    std::string description() const;
    // The ref of a text form: "acp:<valid id>" or a kind without ":"; nothing otherwise.
    static std::optional<ConnectorRef> parse(std::string_view text);

    bool operator==(const ConnectorRef&) const = default;
    std::strong_ordering operator<=>(const ConnectorRef& other) const;
};

struct ModelOption {
    static constexpr std::size_t maxIDLength = 64;
    static constexpr std::size_t maxEffortLength = 16;
    static constexpr std::size_t maxEfforts = 8;
    // Producers cut model and connector display names to this many characters.
    static constexpr std::size_t maxDisplayNameLength = 40;

    std::string id{};
    std::string displayName{};
    std::optional<std::vector<std::string>> efforts{};
    std::optional<std::string> defaultEffort{};

    bool operator==(const ModelOption&) const = default;
    void toJSON(Encoder& e) const;
    static ModelOption fromJSON(const Decoder& d);
};

struct ConnectorInfo {
    enum class Status { ok, degraded, error };

    static constexpr std::size_t maxModels = 24;

    ConnectorKind kind = ConnectorKind::codex;
    std::optional<std::string> connectorId{};  // exactly for `acp`
    std::string displayName{};
    bool available = false;
    bool enabled = false;
    Status status = Status::ok;
    std::int64_t taskCount = 0;
    std::optional<std::string> lastError{};
    std::optional<bool> canStartTask{};
    std::optional<std::vector<ModelOption>> models{};
    std::optional<bool> canAutoApprove{};
    std::optional<bool> canDeleteTasks{};

    // The row's identity: the connector id counts only for `acp`.
    ConnectorRef id() const { return ConnectorRef(kind, connectorId); }

    bool operator==(const ConnectorInfo&) const = default;
    void toJSON(Encoder& e) const;
    static ConnectorInfo fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<ConnectorInfo::Status> {
    static constexpr std::string_view typeName = "Status";
    static constexpr std::array<std::string_view, 3> rawValues = {"ok", "degraded", "error"};
};

// Optional host features; an absent flag means the host offers the feature.
struct HostCapabilities {
    std::optional<bool> remoteControl{};
    std::optional<bool> previews{};
    std::optional<bool> fetchFile{};
    std::optional<bool> fetchChanges{};

    bool supportsRemoteControl() const { return remoteControl.value_or(true); }
    bool supportsPreviews() const { return previews.value_or(true); }
    bool supportsFetchFile() const { return fetchFile.value_or(true); }
    bool supportsFetchChanges() const { return fetchChanges.value_or(true); }

    bool operator==(const HostCapabilities&) const = default;
    void toJSON(Encoder& e) const;
    static HostCapabilities fromJSON(const Decoder& d);
};

// One host. `worktrees`, `workspace`, `canRestartConnectors` and `canChooseProjectParent` exist
// only as true or absent: producers leave them absent, never false (a receiver refuses false).
struct AgentInfo {
    static constexpr std::size_t maxConnectors = 16;

    std::string agentId{};
    std::string name{};
    AgentPlatform platform = AgentPlatformCase::linux;
    bool online = false;
    std::string lastSeenAt{};
    std::string appVersion{};
    std::vector<ConnectorInfo> connectors{};
    std::optional<std::string> projectsRoot{};
    std::optional<bool> worktrees{};
    std::optional<HostCapabilities> capabilities{};
    std::optional<bool> workspace{};
    std::optional<bool> canRemoveProjects{};
    std::optional<bool> canRestartConnectors{};
    std::optional<bool> canChooseProjectParent{};

    const std::string& id() const { return agentId; }

    bool operator==(const AgentInfo&) const = default;
    void toJSON(Encoder& e) const;
    static AgentInfo fromJSON(const Decoder& d);
};

}  // namespace wendro

template <>
struct std::hash<wendro::ConnectorRef> {
    std::size_t operator()(const wendro::ConnectorRef& ref) const noexcept;
};
