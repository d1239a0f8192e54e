#pragma once

#include "WendroProtocol/AgentInfo.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// Who this host is at the relay: its agent id, display name and program version.
struct AgentIdentity {
    static constexpr std::size_t maxNameLength = 60;
    static constexpr std::size_t maxAppVersionLength = 20;

    std::string agentId{};
    std::string name{};
    std::string appVersion{};

    AgentIdentity() = default;
    // Cuts the name and the version to their lengths in user-perceived characters.
    AgentIdentity(std::string agentId, std::string_view name, std::string_view appVersion);

    // The host name, without a trailing ".local".
    static std::string defaultName();
    // The program's own version (the build's version, never "0").
    static std::string defaultAppVersion();

    bool operator==(const AgentIdentity&) const = default;
};

// What this computer is and offers, and the oldest phone protocol it accepts.
struct HostIdentity {
    AgentPlatform platform{};
    std::optional<HostCapabilities> capabilities{};
    std::optional<std::string> minClientProtocol{};

    static const HostIdentity& macOS();
    static const HostIdentity& linux();
    static const HostIdentity& windows();
    // The identity of the computer this program runs on: the Linux one.
    static const HostIdentity& thisComputer();

    bool operator==(const HostIdentity&) const = default;
};

}  // namespace wendro
