#pragma once
// The host's user settings, read once from a KeyValueStore and written back key by key.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "WendroAgentCore/Host/HostSettingsAccess.hpp"
#include "WendroAgentCore/Host/KeyValueStore.hpp"
#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroProtocol/URL.hpp"

namespace wendro {

// Confined to the main thread, like the agent host that owns it; the store has its own lock.
class AgentSettings final : public HostSettingsAccess {
public:
    static constexpr std::string_view acpEnabledKey = "acpEnabled";

    // Tracked fields, named for observers.
    enum class Field {
        claudeDesktopSyncEnabled,
        claudeDesktopSyncSince,
        relayURLString,
        developerMode,
        persistsRelayURL,
        codexHomePath,
        pollIntervalSeconds,
        projectsRootPath,
        connectorStates,
        acpEnabledOverrides,
    };
    using Observer = std::function<void(Field)>;

    // Reads every key; writes only "claudeDesktopSyncSince" when it holds no date. `home` is the
    // user's home folder (the platform's when empty).
    explicit AgentSettings(std::shared_ptr<KeyValueStore> defaults, std::string home = {});

    // Called after every change of a tracked field; assigning an equal value notifies nothing.
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

    bool claudeDesktopSyncEnabled() const { return claudeDesktopSyncEnabled_; }
    KeyValueDate claudeDesktopSyncSince() const { return claudeDesktopSyncSince_; }
    std::string relayURLString() const override { return relayURLString_; }
    bool developerMode() const { return developerMode_; }
    bool persistsRelayURL() const { return persistsRelayURL_; }
    std::string codexHomePath() const { return codexHomePath_; }
    // The settings' Codex home is the agent home the host keeps.
    std::string agentHomePath() const override { return codexHomePath_; }
    double pollIntervalSeconds() const override { return pollIntervalSeconds_; }
    std::string projectsRootPath() const override { return projectsRootPath_; }
    std::map<ConnectorKind, bool> connectorStates() const override { return connectorStates_; }
    std::map<std::string, bool> acpEnabledOverrides() const override { return acpEnabledOverrides_; }
    const std::shared_ptr<KeyValueStore>& defaults() const { return defaults_; }

    // Setters change the object only; save() and the operations below write.
    void setClaudeDesktopSyncEnabledValue(bool value) {
        assign(claudeDesktopSyncEnabled_, value, Field::claudeDesktopSyncEnabled);
    }
    void setClaudeDesktopSyncSince(KeyValueDate value) {
        assign(claudeDesktopSyncSince_, value, Field::claudeDesktopSyncSince);
    }
    void setRelayURLString(std::string value) override { assign(relayURLString_, std::move(value), Field::relayURLString); }
    void setDeveloperMode(bool value) { assign(developerMode_, value, Field::developerMode); }
    void setPersistsRelayURL(bool value) { assign(persistsRelayURL_, value, Field::persistsRelayURL); }
    void setCodexHomePath(std::string value) { assign(codexHomePath_, std::move(value), Field::codexHomePath); }
    void setAgentHomePath(std::string value) { setCodexHomePath(std::move(value)); }
    void setPollIntervalSeconds(double value);
    void setProjectsRootPath(std::string value) { assign(projectsRootPath_, std::move(value), Field::projectsRootPath); }
    void setConnectorStates(std::map<ConnectorKind, bool> value) {
        assign(connectorStates_, std::move(value), Field::connectorStates);
    }
    void setAcpEnabledOverridesValue(std::map<std::string, bool> value) {
        assign(acpEnabledOverrides_, std::move(value), Field::acpEnabledOverrides);
    }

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
    void setClaudeDesktopSync(bool enabled);
    void resetClaudeDesktopSyncSince();

    // codexHomePath with a leading "~" expanded to home.
    std::string codexHomeURL() const;
    std::optional<URL> relayURL() const;
    std::optional<RelayEnvironment> relayEnvironment() const;
    std::string defaultProjectsRoot() const;

private:
    // The values of the switches for the settings file; they also take effect here.
    std::vector<KeyValueStore::Change> connectorChanges(const std::set<ConnectorKind>& enabled);
    KeyValueStore::Change acpChange(const std::map<std::string, bool>& overrides);
    template <class T>
    void assign(T& field, T value, Field which) {
        if (field == value) {
            field = std::move(value);
            return;
        }
        field = std::move(value);
        for (const auto& observer : observers_) observer(which);
    }

    std::shared_ptr<KeyValueStore> defaults_;
    std::string home_;
    std::vector<Observer> observers_;

    bool claudeDesktopSyncEnabled_ = true;
    KeyValueDate claudeDesktopSyncSince_{};
    std::string relayURLString_;
    bool developerMode_ = false;
    bool persistsRelayURL_ = true;
    std::string codexHomePath_;
    double pollIntervalSeconds_ = 2;
    std::string projectsRootPath_;
    std::map<ConnectorKind, bool> connectorStates_;
    std::map<std::string, bool> acpEnabledOverrides_;
};

}  // namespace wendro
