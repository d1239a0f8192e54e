#include "WendroProtocol/Sealing/KeyEnvelope.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/Sealing/SealingLabels.hpp"

#include <algorithm>

namespace wendro {
namespace {

// X25519 refuses low-order points (their shared secret is zero and known to anyone); such
// an envelope can never have come from an honest sender.
Crypto::Key32 agree(ByteView privateKey, ByteView publicKey) {
    try {
        return Crypto::x25519(privateKey, publicKey);
    } catch (const CryptoError&) {
        throw SealingError::badKey();
    }
}

}  // namespace

void KeyEnvelope::toJSON(Encoder& e) const {
    e.field("epk", epk);
    e.field("sealed", sealed);
}

KeyEnvelope KeyEnvelope::fromJSON(const Decoder& d) {
    KeyEnvelope r;
    d.required("epk", r.epk);
    d.required("sealed", r.sealed);
    return r;
}

Bytes KeyEnvelope::deriveKey(ByteView sharedSecret, ByteView recipientPublicKey) {
    return Crypto::hkdfSha256(sharedSecret, recipientPublicKey, asBytes(SealingLabels::keyEnvelopeDerivation), 32);
}

KeyEnvelope KeyEnvelope::seal(ByteView plaintext, ByteView recipientPublicKey, std::string_view contextId,
                              ByteView ephemeralPrivateKey, Sealer::NonceSource nonce) {
    Crypto::Key32 secret = agree(ephemeralPrivateKey, recipientPublicKey);
    Bytes key = deriveKey(secret, recipientPublicKey);
    if (key.size() != 32) throw SealingError::badKey();
    Crypto::Key32 ephemeralPublic = Crypto::x25519PublicKey(ephemeralPrivateKey);
    Sealer sealer(key, std::move(nonce));
    return {Base64URL::encode(ephemeralPublic), sealer.sealText(plaintext, SealingContext::keyEnvelope(contextId))};
}

Crypto::Key32 KeyEnvelope::open(const KeyEnvelope& envelope, ByteView privateKey, std::string_view contextId) {
    auto epk = Base64URL::decode(envelope.epk);
    if (!epk || epk->size() != 32) throw SealingError::malformed();
    if (privateKey.size() != 32) throw SealingError::badKey();
    Crypto::Key32 secret = agree(privateKey, *epk);
    Crypto::Key32 ownPublic = Crypto::x25519PublicKey(privateKey);
    Bytes key = deriveKey(secret, ownPublic);
    if (key.size() != 32) throw SealingError::badKey();
    Bytes plaintext = Sealer(key).openText(envelope.sealed, SealingContext::keyEnvelope(contextId));
    if (plaintext.size() != 32) throw SealingError::badKey();
    Crypto::Key32 out{};
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    return out;
}

std::string KeyEnvelope::encodePublicKey(ByteView publicKey) { return Base64URL::encode(publicKey); }

std::optional<Crypto::Key32> KeyEnvelope::decodePublicKey(std::string_view text) {
    auto bytes = Base64URL::decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Crypto::Key32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace wendro
