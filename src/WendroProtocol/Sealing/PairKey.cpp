#include "WendroProtocol/Sealing/PairKey.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/Sealing/SealingLabels.hpp"

#include <algorithm>
#include <cstdio>

namespace wendro {

std::string_view PairKey::label(Purpose purpose) {
    switch (purpose) {
    case Purpose::content: return SealingLabels::contentSubkey;
    case Purpose::notify: return SealingLabels::notifySubkey;
    case Purpose::remoteControl: return SealingLabels::remoteControlSubkey;
    case Purpose::artifactId: return SealingLabels::artifactIdSubkey;
    }
    return {};
}

std::optional<PairKey::Purpose> PairKey::purposeFromLabel(std::string_view text) {
    for (Purpose p : {Purpose::content, Purpose::notify, Purpose::remoteControl, Purpose::artifactId})
        if (label(p) == text) return p;
    return std::nullopt;
}

PairKey::PairKey(ByteView root) : root_{} {
    if (root.size() != root_.size()) throw SealingError::badKey();
    std::copy(root.begin(), root.end(), root_.begin());
}

PairKey PairKey::random() {
    Crypto::Key32 bytes{};
    Crypto::randomBytes(bytes);
    return PairKey(bytes);
}

std::optional<PairKey> PairKey::fromBase64URL(std::string_view text) {
    auto bytes = Base64URL::decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return PairKey(*bytes);
}

std::string PairKey::toBase64URL() const { return Base64URL::encode(root_); }

Crypto::Key32 PairKey::subkey(Purpose purpose) const {
    Bytes derived = Crypto::hkdfSha256(root_, {}, asBytes(label(purpose)), 32);
    Crypto::Key32 out{};
    std::copy(derived.begin(), derived.end(), out.begin());
    return out;
}

std::string PairKey::fingerprint() const {
    auto digest = Crypto::sha256(root_);
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return text;
}

std::string PairKey::artifactID(ByteView bytes) const {
    auto code = Crypto::hmacSha256(subkey(Purpose::artifactId), bytes);
    return Base64URL::encode(ByteView(code.data(), 16));
}

}  // namespace wendro
