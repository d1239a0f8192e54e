#include "WendroHostKit/Daemon/HostSettings.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void HostSettings::toJSON(Encoder& e) const {
    e.field("relayURL", relayURL);
    e.field("projectsRoot", projectsRoot);
    e.field("defaultProjectsRoot", defaultProjectsRoot);
    e.field("codexHome", codexHome);
    e.field("pollIntervalSeconds", pollIntervalSeconds);
    e.field("codexBinary", codexBinary);
    e.field("claudeBinary", claudeBinary);
    e.field("claudeHooksInstalled", claudeHooksInstalled);
    e.field("claudeSettingsFile", claudeSettingsFile);
    e.field("developerMode", developerMode);
}

HostSettings HostSettings::fromJSON(const Decoder& d) {
    HostSettings s;
    d.required("relayURL", s.relayURL);
    d.required("projectsRoot", s.projectsRoot);
    d.required("defaultProjectsRoot", s.defaultProjectsRoot);
    d.required("codexHome", s.codexHome);
    d.required("pollIntervalSeconds", s.pollIntervalSeconds);
    d.optional("codexBinary", s.codexBinary);
    d.optional("claudeBinary", s.claudeBinary);
    d.required("claudeHooksInstalled", s.claudeHooksInstalled);
    d.required("claudeSettingsFile", s.claudeSettingsFile);
    std::optional<bool> developer;
    d.optional("developerMode", developer);
    s.developerMode = developer.value_or(false);
    return s;
}

void SettingsUpdate::toJSON(Encoder& e) const {
    e.field("projectsRoot", projectsRoot);
    e.field("codexHome", codexHome);
    e.field("pollIntervalSeconds", pollIntervalSeconds);
    e.field("claudeHooksInstalled", claudeHooksInstalled);
    e.field("developerMode", developerMode);
}

SettingsUpdate SettingsUpdate::fromJSON(const Decoder& d) {
    SettingsUpdate u;
    d.optional("projectsRoot", u.projectsRoot);
    d.optional("codexHome", u.codexHome);
    d.optional("pollIntervalSeconds", u.pollIntervalSeconds);
    d.optional("claudeHooksInstalled", u.claudeHooksInstalled);
    d.optional("developerMode", u.developerMode);
    return u;
}

}  // namespace wendro
