#pragma once
// A system permission dialog that the host found on the computer's screen during a task.

#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"

#include <optional>
#include <string>

namespace wendro {

struct SystemPermissionNotice {
    std::string id{};
    std::string detectedAt{};
    std::string dialogText{};
    std::optional<Artifact> screenshot{};

    bool operator==(const SystemPermissionNotice&) const = default;
    void toJSON(Encoder& e) const;
    static SystemPermissionNotice fromJSON(const Decoder& d);
};

}  // namespace wendro
