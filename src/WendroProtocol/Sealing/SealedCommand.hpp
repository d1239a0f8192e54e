#pragma once

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"

#include <string>

namespace wendro {

// A phone command as the relay carries it: routing ids in clear, the command sealed.
struct SealedCommand {
    std::string id;
    std::string agentId;
    std::string createdAt;
    Sealed sealed;

    bool operator==(const SealedCommand&) const = default;
    void toJSON(Encoder& e) const;
    static SealedCommand fromJSON(const Decoder& d);
};

}  // namespace wendro
