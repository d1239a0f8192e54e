#pragma once

// The host's one table of connectors and their state, shared by reference and safe to use
// from any thread: the built-in connectors with their last probe and enabled switch, the
// ACP agents switched one by one, and the model lists offered to the phone. It produces the
// connector rows of the host's AgentInfo.

#include "WendroProtocol/AgentInfo.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

struct ConnectorProbe {
    bool available = false;
    ConnectorInfo::Status status = ConnectorInfo::Status::ok;
    std::optional<std::string> lastError{};
    bool canStartTask = false;
    bool operator==(const ConnectorProbe&) const = default;
};

struct ConnectorDescriptor {
    ConnectorKind kind = ConnectorKind::codex;
    std::string displayName{};
    bool defaultEnabled = true;
    bool reportsWhenUnavailable = false;
    std::function<ConnectorProbe()> probe{};  // callable from any thread; may block
    // What its row offers the phone while the agent is there.
    bool canAutoApprove = false;
    bool canDeleteTasks = false;

    // One descriptor per kind but acp, named by the kind's raw value, always available.
    static std::vector<ConnectorDescriptor> placeholders();
};

class ConnectorRegistry {
public:
    static constexpr std::size_t displayNameLimit = 40;
    static constexpr std::size_t lastErrorLimit = 200;
    static constexpr std::size_t maxRows = 16;

    struct AcpEntry {
        std::string id{};
        std::string displayName{};
        bool defaultEnabled = true;
        bool canStartTask = true;
        ConnectorInfo::Status status = ConnectorInfo::Status::ok;
        std::optional<std::string> lastError{};
        bool operator==(const AcpEntry&) const = default;
    };

    using TaskCounts = std::map<ConnectorRef, std::int64_t>;

    // `now`: every probe runs on the calling thread; `later`: no kind counts as available until
    // the first refreshProbes().
    enum class Probing { now, later };
    ConnectorRegistry(std::vector<ConnectorDescriptor> descriptors, const std::map<ConnectorKind, bool>& savedEnabled = {},
                      std::map<std::string, bool> savedAcpEnabled = {}, Probing probing = Probing::now);

    ConnectorRegistry(const ConnectorRegistry&) = delete;
    ConnectorRegistry& operator=(const ConnectorRegistry&) = delete;

    // The health last reported by a connector that watches its own agent.
    struct ReportedHealth {
        ConnectorInfo::Status status = ConnectorInfo::Status::ok;
        std::optional<std::string> lastError{};
    };

    // Every probe runs again and its result replaces the kind's health; then each of `reported`
    // is applied as updateHealth applies it, under the same lock, so no reader sees the probe's
    // word in place of a connector's report that is still its latest.
    void refreshProbes(const std::map<ConnectorKind, ReportedHealth>& reported = {});
    bool isAvailable(ConnectorKind kind) const;
    bool isEnabled(ConnectorKind kind) const;
    std::set<ConnectorKind> enabledKinds() const;
    std::map<ConnectorKind, bool> enabledFlags() const;
    bool setEnabled(ConnectorKind kind, bool value);
    std::vector<ConnectorKind> builtInKinds() const;
    bool updateHealth(ConnectorInfo::Status status, std::optional<std::string> lastError, ConnectorKind kind);
    bool setModels(std::optional<std::vector<ModelOption>> list, ConnectorKind kind);
    std::optional<std::vector<ModelOption>> models(ConnectorKind kind) const;
    std::size_t acpCapacity() const;
    bool setAcpEntries(std::vector<AcpEntry> list);
    std::vector<std::string> acpIds() const;
    std::optional<std::string> acpDisplayName(const std::string& id) const;
    bool isAcpEnabled(const std::string& id) const;
    bool setAcpEnabled(const std::string& id, bool value);
    std::map<std::string, bool> acpEnabledFlags() const;
    std::vector<ConnectorInfo> connectorInfos(const TaskCounts& taskCounts) const;

    // The model sanitiser: valid unique ids, efforts deduplicated (at most 8), display names
    // trimmed and cut, at most 24 models; none when nothing is left.
    static std::optional<std::vector<ModelOption>> sanitizedModels(const std::vector<ModelOption>& list);

private:
    bool isAcpEnabledLocked(const std::string& id) const;
    bool updateHealthLocked(ConnectorInfo::Status status, std::optional<std::string> lastError, ConnectorKind kind);

    mutable std::mutex lock_;
    std::vector<ConnectorDescriptor> descriptors_{};
    std::map<ConnectorKind, ConnectorProbe> probes_{};
    std::map<ConnectorKind, bool> enabled_{};
    std::vector<AcpEntry> acpEntries_{};
    std::map<ConnectorKind, std::vector<ModelOption>> models_{};
    std::map<std::string, bool> acpEnabled_{};
};

}  // namespace wendro
