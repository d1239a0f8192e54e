#pragma once

#include "WendroProtocol/ProtocolCoding.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

// One of an agent's own values among the settings: a text or a switch.
using AgentSettingValue = std::variant<std::string, bool>;

// The host settings as the admin socket reports them.
struct HostSettings {
    std::string relayURL{};
    std::string projectsRoot{};
    std::string defaultProjectsRoot{};
    double pollIntervalSeconds = 0;
    bool developerMode = false;
    // What the agents' rows show, each under its key (see AgentSettingKeys).
    std::map<std::string, AgentSettingValue> agents{};

    // The agent's text or switch of that key; none when it is not there or not of that kind.
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> flag(std::string_view key) const;

    bool operator==(const HostSettings&) const = default;
    void toJSON(Encoder& e) const;
    static HostSettings fromJSON(const Decoder& d);
};

// Only the settings to change; the relay has a request of its own.
struct SettingsUpdate {
    std::optional<std::string> projectsRoot{};
    std::optional<double> pollIntervalSeconds{};
    std::optional<bool> developerMode{};
    // The agents' values to change, each under its key: an agent home or a hooks switch.
    std::map<std::string, AgentSettingValue> agents{};

    bool operator==(const SettingsUpdate&) const = default;
    void toJSON(Encoder& e) const;
    static SettingsUpdate fromJSON(const Decoder& d);
};

}  // namespace wendro
