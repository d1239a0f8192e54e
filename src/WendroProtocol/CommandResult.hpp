#pragma once
// What the host answers a phone's command.

#include "WendroProtocol/FailureDiagnosis.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/SystemPermissionNotice.hpp"

#include <optional>
#include <string>

namespace wendro {

struct CommandResult {
    std::string commandId{};
    bool ok = false;
    std::optional<std::string> error{};
    std::optional<std::string> taskId{};
    std::string finishedAt{};
    std::optional<SystemPermissionNotice> systemPermission{};
    std::optional<std::string> artifactId{};
    std::optional<FailureDiagnosis> diagnosis{};

    bool operator==(const CommandResult&) const = default;
    void toJSON(Encoder& e) const;
    static CommandResult fromJSON(const Decoder& d);
};

}  // namespace wendro
