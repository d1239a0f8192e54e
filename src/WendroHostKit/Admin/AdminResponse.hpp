#pragma once
// The daemon's answer to one admin request, and the records it carries.

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroHostKit/CLI/PairingInfo.hpp"
#include "WendroHostKit/Daemon/HostSettings.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct ConnectorStatus {
    std::string kind{};
    std::optional<std::string> connectorId{};
    std::string name{};
    bool available = false;
    bool enabled = false;
    std::string summary{};
    std::optional<std::string> health{};
    std::optional<std::int64_t> taskCount{};

    // How a user names the connector: "acp:<id>" when it has an id, else its kind.
    std::string selector() const { return connectorId ? "acp:" + *connectorId : kind; }

    bool operator==(const ConnectorStatus&) const = default;
    void toJSON(Encoder& e) const;
    static ConnectorStatus fromJSON(const Decoder& d);
};

struct HostStatus {
    std::string version{};
    bool ready = true;
    bool paired = false;
    std::string connection{};
    std::string summary{};
    std::optional<std::string> lastError{};
    std::vector<ConnectorStatus> connectors{};
    std::int64_t phones = 0;
    std::int64_t runningTasks = 0;
    std::int64_t pendingCount = 0;
    std::int64_t terminalSessions = 0;
    std::string pairingStage{};
    std::optional<std::string> agentId{};
    std::optional<std::string> keyFingerprint{};
    std::string relayURL{};
    bool relayLocked = false;
    // What the daemon runs with, for `up` to tell a changed shell: its PATH and its
    // WENDRO_RELAY_URL (when not empty).
    std::optional<std::string> path{};
    std::optional<std::string> relayOverride{};
    // True when the relay did not answer for the phones in time: `phones` is the last count known.
    std::optional<bool> phonesLate{};

    bool operator==(const HostStatus&) const = default;
    void toJSON(Encoder& e) const;
    // Fields that older daemons do not send get their defaults.
    static HostStatus fromJSON(const Decoder& d);
};

struct PhoneTaskInfo {
    std::string id{};
    std::string connector{};
    std::string title{};
    std::string projectName{};
    std::string updatedAt{};
    std::string status{};
    bool canContinue = false;

    static bool isTurnOver(std::string_view status);
    static std::string statusLabel(std::string_view status);

    bool operator==(const PhoneTaskInfo&) const = default;
    void toJSON(Encoder& e) const;
    static PhoneTaskInfo fromJSON(const Decoder& d);
};

struct ResumeInfo {
    std::string executable{};
    std::vector<std::string> arguments{};
    std::string workingDirectory{};
    std::vector<std::string> pathDirectories{};

    bool operator==(const ResumeInfo&) const = default;
    void toJSON(Encoder& e) const;
    static ResumeInfo fromJSON(const Decoder& d);
};

struct PhoneInfo {
    std::string id{};
    std::string name{};
    std::string addedAt{};
    std::optional<std::string> lastSeenAt{};
    std::int64_t watches = 0;

    bool operator==(const PhoneInfo&) const = default;
    void toJSON(Encoder& e) const;
    static PhoneInfo fromJSON(const Decoder& d);
};

struct AdminResponse {
    static constexpr std::string_view notUnderstoodPrefix = "看不懂的请求：";
    static constexpr std::string_view unknownRequestCode = "unknownRequest";
    // A setConnector that names no agent the daemon knows: a usage error of the command line.
    static constexpr std::string_view unknownConnectorCode = "unknownConnector";

    bool ok = false;
    std::optional<std::string> error{};
    std::optional<HostStatus> status{};
    std::optional<PairingInfo> pairing{};
    std::optional<std::vector<PhoneInfo>> phones{};
    std::optional<HostSettings> settings{};
    std::optional<std::vector<PhoneTaskInfo>> phoneTasks{};
    std::optional<std::map<std::string, std::int64_t>> phoneTaskCounts{};
    std::optional<ResumeInfo> resume{};
    std::optional<std::string> code{};

    static AdminResponse success() { return AdminResponse{.ok = true}; }
    static AdminResponse failure(std::string message) { return AdminResponse{.ok = false, .error = std::move(message)}; }
    static AdminResponse notUnderstood(std::string_view errorText);
    // An answer from a daemon that did not understand the request (too old for it).
    bool isNotUnderstood() const;

    bool operator==(const AdminResponse&) const = default;
    void toJSON(Encoder& e) const;
    static AdminResponse fromJSON(const Decoder& d);
};

}  // namespace wendro
