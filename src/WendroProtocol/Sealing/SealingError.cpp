#include "WendroProtocol/Sealing/SealingError.hpp"

namespace wendro {

SealingError::SealingError(Kind kind, std::uint8_t byte, std::string text) : kind_(kind), byte_(byte), text_(std::move(text)) {
    switch (kind_) {
    case Kind::unsupportedVersion: description_ = "unsupportedVersion(" + std::to_string(byte_) + ")"; break;
    case Kind::mismatch: description_ = "mismatch(" + text_ + ")"; break;
    case Kind::malformed: description_ = "malformed"; break;
    case Kind::cannotOpen: description_ = "cannotOpen"; break;
    case Kind::badKey: description_ = "badKey"; break;
    }
}

}  // namespace wendro
