#pragma once
// The host's user settings, read once from a KeyValueStore and written back key by key.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Host/KeyValueStore.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

// Confined to the main thread, like the agent host that owns it; the store has its own lock.
class AgentSettings final : public HostSettingsAccess {
public:
    static constexpr std::string_view acpEnabledKey = "acpEnabled";

    // Reads every key; writes only "claudeDesktopSyncSince" when it holds no date. `home` is the
    // user's home folder (the platform's when empty).
    explicit AgentSettings(std::shared_ptr<KeyValueStore> defaults, std::string home = {});

    bool claudeDesktopSyncEnabled() const { return values_.claudeDesktopSyncEnabled; }
    KeyValueDate claudeDesktopSyncSince() const { return values_.claudeDesktopSyncSince; }
    std::string relayURLString() const override { return values_.relayURLString; }
    bool developerMode() const { return values_.developerMode; }
    bool persistsRelayURL() const { return values_.persistsRelayURL; }
    std::string codexHomePath() const { return values_.codexHomePath; }
    // The settings' Codex home is the agent home the host keeps.
    std::string agentHomePath() const override { return values_.codexHomePath; }
    double pollIntervalSeconds() const override { return values_.pollIntervalSeconds; }
    std::string projectsRootPath() const override { return values_.projectsRootPath; }
    std::map<ConnectorKind, bool> connectorStates() const override { return values_.connectorStates; }
    std::map<std::string, bool> acpEnabledOverrides() const override { return values_.acpEnabledOverrides; }
    const std::shared_ptr<KeyValueStore>& defaults() const { return defaults_; }

    // Setters change the object only; save() and the operations below write.
    void setRelayURLString(std::string value) override { values_.relayURLString = std::move(value); }
    void setDeveloperMode(bool value) { values_.developerMode = value; }
    void setPersistsRelayURL(bool value) { values_.persistsRelayURL = value; }
    void setAgentHomePath(std::string value) { values_.codexHomePath = std::move(value); }
    void setPollIntervalSeconds(double value) { values_.pollIntervalSeconds = value; }
    void setProjectsRootPath(std::string value) { values_.projectsRootPath = std::move(value); }

    // relayURL (only while persistsRelayURL), developerMode, codexHome, pollInterval, projectsRoot.
    void save() override;
    // Six connector states (acp excluded) under "connectorEnabled", the sorted enabled kinds under
    // "enabledConnectors".
    void setEnabledConnectors(const std::set<ConnectorKind>& enabled) override;
    void setAcpEnabledOverrides(const std::map<std::string, bool>& overrides) override;
    void setConnectorChoices(const std::set<ConnectorKind>& enabled, const std::map<std::string, bool>& acpOverrides) override;
    Write stageConnectorChoices(const std::set<ConnectorKind>& enabled,
                                const std::map<std::string, bool>& acpOverrides) override;
    std::optional<std::string> lastWriteFailure() const override { return defaults_->lastWriteFailure(); }

    // codexHomePath with a leading "~" expanded to home.
    std::string codexHomeURL() const;
    std::optional<URL> relayURL() const;
    std::optional<RelayEnvironment> relayEnvironment() const;
    std::string defaultProjectsRoot() const;

private:
    // What the settings hold, as read and as set since.
    struct Values {
        bool claudeDesktopSyncEnabled = true;
        KeyValueDate claudeDesktopSyncSince{};
        std::string relayURLString;
        bool developerMode = false;
        bool persistsRelayURL = true;
        std::string codexHomePath;
        double pollIntervalSeconds = 2;
        std::string projectsRootPath;
        std::map<ConnectorKind, bool> connectorStates;
        std::map<std::string, bool> acpEnabledOverrides;
    };

    // The values of the switches for the settings file; they also take effect here.
    std::vector<KeyValueStore::Change> connectorChanges(const std::set<ConnectorKind>& enabled);
    KeyValueStore::Change acpChange(const std::map<std::string, bool>& overrides);

    std::shared_ptr<KeyValueStore> defaults_;
    std::string home_;
    Values values_;
};

}  // namespace wendro
