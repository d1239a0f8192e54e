#pragma once

#include "WendroProtocol/ProtocolCoding.hpp"

#include <string>

namespace wendro {

// The daemon's pairing offer as the command line receives it on the admin socket.
struct PairingInfo {
    std::string kind;       // "newPair" or "joinExisting"
    std::string code;       // the pairing code
    std::string expiresAt;  // ISO-8601 text as the relay gave it
    std::string link;       // what the phone opens, shown as the QR code

    friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
    void toJSON(Encoder& e) const;
    static PairingInfo fromJSON(const Decoder& d);
};

}  // namespace wendro
