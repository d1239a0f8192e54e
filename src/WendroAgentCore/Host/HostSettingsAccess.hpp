#pragma once

// The host settings as the agent host reads and writes them. The settings object of the daemon
// serves it; a host built without settings gets InMemoryHostSettings.

#include "WendroProtocol/AgentInfo.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace wendro {

class HostSettingsAccess {
public:
    virtual ~HostSettingsAccess() = default;
    virtual std::string relayURLString() const = 0;
    virtual void setRelayURLString(std::string text) = 0;
    // The agent home folder as the settings name it; it may begin with "~".
    virtual std::string agentHomePath() const = 0;
    // The pause between two reads of an agent's own history, in seconds.
    virtual double pollIntervalSeconds() const { return 2; }
    virtual std::string projectsRootPath() const = 0;
    virtual std::map<ConnectorKind, bool> connectorStates() const = 0;
    virtual std::map<std::string, bool> acpEnabledOverrides() const = 0;
    // Writes the relay URL (unless it is fixed for this run) and the plain settings.
    virtual void save() = 0;
    // Replaces the connector switches and writes "connectorEnabled" and "enabledConnectors".
    virtual void setEnabledConnectors(const std::set<ConnectorKind>& enabled) = 0;
    // Replaces the ACP overrides and writes them under "acpEnabled".
    virtual void setAcpEnabledOverrides(const std::map<std::string, bool>& overrides) = 0;
    // Both of the above; a settings file takes them in one write.
    virtual void setConnectorChoices(const std::set<ConnectorKind>& enabled, const std::map<std::string, bool>& acpOverrides) {
        setEnabledConnectors(enabled);
        setAcpEnabledOverrides(acpOverrides);
    }
    // As setConnectorChoices, with the write left to the returned job: it blocks on the disk, so it
    // runs off the main thread, and gives why the switches did not reach the file.
    using Write = std::function<std::optional<std::string>()>;
    virtual Write stageConnectorChoices(const std::set<ConnectorKind>& enabled,
                                        const std::map<std::string, bool>& acpOverrides) {
        setConnectorChoices(enabled, acpOverrides);
        return [failure = lastWriteFailure()] { return failure; };
    }
    // Why the most recent write did not reach the file; none when it did (or nothing is written).
    virtual std::optional<std::string> lastWriteFailure() const { return std::nullopt; }
};

}  // namespace wendro
