#include "WendroHostKit/Daemon/HostSettings.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/AgentSettingKeys.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"

namespace wendro {

namespace {

using Shows = AgentSettingKeys::Entry::Shows;

// Every agent's keys, in the table's order.
const std::vector<AgentSettingKeys::Entry>& agentEntries() {
    static const std::vector<AgentSettingKeys::Entry> entries = [] {
        std::vector<AgentSettingKeys::Entry> all;
        for (const AgentSlot& agent : builtInAgentSlots())
            if (const auto* keys = agent.extension<AgentSettingKeys>())
                all.insert(all.end(), keys->entries.begin(), keys->entries.end());
        return all;
    }();
    return entries;
}

void encodeAgents(Encoder& e, const std::map<std::string, AgentSettingValue>& agents) {
    // A lambda may not capture a structured binding under clang 14.
    for (const auto& entry : agents) {
        const std::string& key = entry.first;
        std::visit([&e, &key](const auto& each) { e.field(key, each); }, entry.second);
    }
}

template <class T>
std::optional<T> agentValue(const std::map<std::string, AgentSettingValue>& agents, std::string_view key) {
    auto found = agents.find(std::string(key));
    if (found == agents.end()) return std::nullopt;
    if (const T* value = std::get_if<T>(&found->second)) return *value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> HostSettings::text(std::string_view key) const { return agentValue<std::string>(agents, key); }

std::optional<bool> HostSettings::flag(std::string_view key) const { return agentValue<bool>(agents, key); }

void HostSettings::toJSON(Encoder& e) const {
    e.field("relayURL", relayURL);
    e.field("projectsRoot", projectsRoot);
    e.field("defaultProjectsRoot", defaultProjectsRoot);
    e.field("pollIntervalSeconds", pollIntervalSeconds);
    encodeAgents(e, agents);
    e.field("developerMode", developerMode);
}

HostSettings HostSettings::fromJSON(const Decoder& d) {
    HostSettings s;
    d.required("relayURL", s.relayURL);
    d.required("projectsRoot", s.projectsRoot);
    d.required("defaultProjectsRoot", s.defaultProjectsRoot);
    d.required("pollIntervalSeconds", s.pollIntervalSeconds);
    for (const auto& entry : agentEntries()) {
        switch (entry.shows) {
        case Shows::hooksInstalled: {
            bool value = false;
            d.required(entry.key, value);
            s.agents[entry.key] = value;
            break;
        }
        case Shows::agentHome:
        case Shows::text: {
            std::string value;
            d.required(entry.key, value);
            s.agents[entry.key] = std::move(value);
            break;
        }
        case Shows::optionalText: {
            std::optional<std::string> value;
            d.optional(entry.key, value);
            if (value) s.agents[entry.key] = std::move(*value);
            break;
        }
        }
    }
    std::optional<bool> developer;
    d.optional("developerMode", developer);
    s.developerMode = developer.value_or(false);
    return s;
}

void SettingsUpdate::toJSON(Encoder& e) const {
    e.field("projectsRoot", projectsRoot);
    e.field("pollIntervalSeconds", pollIntervalSeconds);
    e.field("developerMode", developerMode);
    encodeAgents(e, agents);
}

SettingsUpdate SettingsUpdate::fromJSON(const Decoder& d) {
    SettingsUpdate u;
    d.optional("projectsRoot", u.projectsRoot);
    for (const auto& entry : agentEntries()) {
        if (entry.shows == Shows::agentHome) {
            std::optional<std::string> value;
            d.optional(entry.key, value);
            if (value) u.agents[entry.key] = std::move(*value);
        } else if (entry.shows == Shows::hooksInstalled) {
            std::optional<bool> value;
            d.optional(entry.key, value);
            if (value) u.agents[entry.key] = *value;
        }
    }
    d.optional("pollIntervalSeconds", u.pollIntervalSeconds);
    d.optional("developerMode", u.developerMode);
    return u;
}

}  // namespace wendro
