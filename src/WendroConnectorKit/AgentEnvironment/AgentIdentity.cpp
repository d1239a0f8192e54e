#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"

#include "WendroProtocol/UnicodeText.hpp"

#include "WendroVersion.hpp"

#include <unistd.h>

namespace wendro {

AgentIdentity::AgentIdentity(std::string agentIdValue, std::string_view nameValue, std::string_view appVersionValue)
    : agentId(std::move(agentIdValue)), name(UnicodeText::characterPrefix(nameValue, maxNameLength)),
      appVersion(UnicodeText::characterPrefix(appVersionValue, maxAppVersionLength)) {}

std::string AgentIdentity::defaultName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name(buf);
    constexpr std::string_view suffix = ".local";
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

// No bundle on Linux: the build's version stands in for the bundle's short version.
std::string AgentIdentity::defaultAppVersion() { return programVersion; }

const HostIdentity& HostIdentity::macOS() {
    static const HostIdentity value{AgentPlatform(AgentPlatformCase::macos), std::nullopt, std::nullopt};
    return value;
}

const HostIdentity& HostIdentity::linux() {
    static const HostIdentity value{AgentPlatform(AgentPlatformCase::linux),
                                    HostCapabilities{.remoteControl = false, .previews = false}, "3.5"};
    return value;
}

const HostIdentity& HostIdentity::windows() {
    static const HostIdentity value{AgentPlatform(AgentPlatformCase::windows),
                                    HostCapabilities{.remoteControl = false, .previews = false}, "3.5"};
    return value;
}

const HostIdentity& HostIdentity::thisComputer() { return linux(); }

}  // namespace wendro
