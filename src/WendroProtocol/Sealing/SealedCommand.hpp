#pragma once

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"

#include <string>

namespace wendro {

// A phone command as the relay carries it: routing ids in clear, the command sealed.
struct SealedCommand {
    std::string id;
    std::string agentId;
    std::string createdAt;
    Sealed sealed;

    static SealedCommand seal(const Command& command, const Sealer& sealer);
    // Throws SealingError (cannotOpen for a rewritten id, mismatch "command id" or
    // "createdAt") or the command's DecodingError.
    static Command open(const SealedCommand& sealed, const Sealer& sealer);

    bool operator==(const SealedCommand&) const = default;
    void toJSON(Encoder& e) const;
    static SealedCommand fromJSON(const Decoder& d);
};

}  // namespace wendro
