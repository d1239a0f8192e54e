#pragma once

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace wendro {

// A pair key sealed to the holder of an X25519 key: an ephemeral-static agreement, HKDF, and
// the key sealed under the result with the key-envelope context of the context id.
struct KeyEnvelope {
    std::string epk;  // the sender's ephemeral public key, Base64URL
    Sealed sealed;

    friend bool operator==(const KeyEnvelope&, const KeyEnvelope&) = default;
    void toJSON(Encoder& e) const;
    static KeyEnvelope fromJSON(const Decoder& d);

    // HKDF-SHA256 of the shared secret, salted with the recipient's public key.
    static Bytes deriveKey(ByteView sharedSecret, ByteView recipientPublicKey);

    // Throws SealingError::badKey for a low-order recipient key, CryptoError for a bad nonce.
    static KeyEnvelope seal(ByteView plaintext, ByteView recipientPublicKey, std::string_view contextId,
                            ByteView ephemeralPrivateKey, Sealer::NonceSource nonce = Sealer::randomNonce);
    // The 32 opened bytes; throws SealingError.
    static Crypto::Key32 open(const KeyEnvelope& envelope, ByteView privateKey, std::string_view contextId);

    static std::string encodePublicKey(ByteView publicKey);
    static std::optional<Crypto::Key32> decodePublicKey(std::string_view text);
};

}  // namespace wendro
