#pragma once

// One Agent Client Protocol agent the host offers: how it is named and started.

#include "WendroProtocol/ProtocolJSON.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct AcpAgentSpec {
    enum class Origin { builtin, manifest, registry };

    std::string id{};
    std::string name{};  // display name
    // The program that speaks ACP on its standard input and output; none for an agent that can
    // only connect back over the reverse socket.
    std::optional<std::string> executable{};
    std::vector<std::string> arguments{};
    std::map<std::string, std::string> environment{};
    Origin origin = Origin::manifest;
    bool defaultEnabled = true;

    // Executable, arguments or environment differ.
    bool launchCommandDiffers(const AcpAgentSpec& other) const {
        return executable != other.executable || arguments != other.arguments || environment != other.environment;
    }
    bool operator==(const AcpAgentSpec&) const = default;
};

template <>
struct EnumInfo<AcpAgentSpec::Origin> {
    static constexpr std::string_view typeName = "Origin";
    static constexpr std::array<std::string_view, 3> rawValues = {"builtin", "manifest", "registry"};
};

}  // namespace wendro
