#pragma once

#include <optional>
#include <string>

#include "WendroProtocol/ProtocolCoding.hpp"

namespace wendro {

// The host settings as the admin socket reports them.
struct HostSettings {
    std::string relayURL{};
    std::string projectsRoot{};
    std::string defaultProjectsRoot{};
    std::string codexHome{};
    double pollIntervalSeconds = 0;
    std::optional<std::string> codexBinary{};
    std::optional<std::string> claudeBinary{};
    bool claudeHooksInstalled = false;
    std::string claudeSettingsFile{};
    bool developerMode = false;

    bool operator==(const HostSettings&) const = default;
    void toJSON(Encoder& e) const;
    static HostSettings fromJSON(const Decoder& d);
};

// Only the settings to change; the relay has a request of its own.
struct SettingsUpdate {
    std::optional<std::string> projectsRoot{};
    std::optional<std::string> codexHome{};
    std::optional<double> pollIntervalSeconds{};
    std::optional<bool> claudeHooksInstalled{};
    std::optional<bool> developerMode{};

    bool operator==(const SettingsUpdate&) const = default;
    void toJSON(Encoder& e) const;
    static SettingsUpdate fromJSON(const Decoder& d);
};

}  // namespace wendro
