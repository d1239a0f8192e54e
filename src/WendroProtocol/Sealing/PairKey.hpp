#pragma once

#include "WendroProtocol/Sealing/Crypto.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// The 32-byte secret that a host shares with its paired phones, and the subkeys made from it.
class PairKey {
public:
    enum class Purpose { content, notify, remoteControl, artifactId };

    // The HKDF label of a purpose, and back.
    static std::string_view label(Purpose purpose);
    static std::optional<Purpose> purposeFromLabel(std::string_view label);

    // Throws SealingError::badKey unless `root` is exactly 32 bytes.
    explicit PairKey(ByteView root);

    static PairKey random();
    static std::optional<PairKey> fromBase64URL(std::string_view text);

    const Crypto::Key32& root() const { return root_; }
    std::string toBase64URL() const;

    // Derived anew on every call.
    Crypto::Key32 subkey(Purpose purpose) const;
    // Eight lowercase hex digits that a person can compare.
    std::string fingerprint() const;
    // A stable 22-character id for the bytes of an artifact.
    std::string artifactID(ByteView bytes) const;

    friend bool operator==(const PairKey& a, const PairKey& b) { return Crypto::equalConstantTime(a.root_, b.root_); }

private:
    Crypto::Key32 root_;
};

}  // namespace wendro

template <>
struct std::hash<wendro::PairKey> {
    std::size_t operator()(const wendro::PairKey& k) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.root().data()), k.root().size()));
    }
};
