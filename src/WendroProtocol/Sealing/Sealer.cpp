#include "WendroProtocol/Sealing/Sealer.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

#include <algorithm>

namespace wendro {

Bytes Sealer::randomNonce(std::string_view) { return Crypto::randomBytes(Crypto::gcmNonceBytes); }

Sealer::Sealer(ByteView key, NonceSource nonce) : Sealer(key, share(std::move(nonce))) {}

Sealer::Sealer(ByteView key, SharedNonceSource nonce) : key_{}, nonce_(std::move(nonce)) {
    if (key.size() != key_.size()) throw SealingError::badKey();
    std::copy(key.begin(), key.end(), key_.begin());
}

Sealer::Sealer(const PairKey& key, PairKey::Purpose purpose, NonceSource nonce)
    : Sealer(key.subkey(purpose), share(std::move(nonce))) {}

Sealer::Sealer(const PairKey& key, PairKey::Purpose purpose, SharedNonceSource nonce)
    : Sealer(key.subkey(purpose), std::move(nonce)) {}

Bytes Sealer::seal(ByteView plaintext, std::string_view context) const {
    Bytes nonce = (*nonce_)(context);
    // A nonce of another length is refused rather than stretched or cut: either would make
    // envelopes that no peer opens, or repeat a nonce.
    if (nonce.size() != Crypto::gcmNonceBytes) throw CryptoError("nonce must be exactly 12 bytes");
    Bytes out(overhead + plaintext.size());
    out[0] = version;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
    std::uint8_t* body = out.data() + 1 + Crypto::gcmNonceBytes;
    Crypto::aes256gcmSeal(key_, nonce, asBytes(context), plaintext, body, body + plaintext.size());
    return out;
}

Sealed Sealer::sealText(ByteView plaintext, std::string_view context) const {
    return Sealed{Base64URL::encode(seal(plaintext, context))};
}

Bytes Sealer::open(ByteView envelope, std::string_view context) const {
    if (envelope.size() < overhead) throw SealingError::malformed();
    if (envelope[0] != version) throw SealingError::unsupportedVersion(envelope[0]);
    ByteView nonce = envelope.subspan(1, Crypto::gcmNonceBytes);
    std::size_t length = envelope.size() - overhead;
    ByteView ciphertext = envelope.subspan(1 + Crypto::gcmNonceBytes, length);
    ByteView tag = envelope.subspan(envelope.size() - Crypto::gcmTagBytes);
    Bytes plaintext(length);
    if (!Crypto::aes256gcmOpen(key_, nonce, asBytes(context), ciphertext, tag, plaintext.data()))
        throw SealingError::cannotOpen();
    return plaintext;
}

Bytes Sealer::openText(const Sealed& sealed, std::string_view context) const {
    auto bytes = Base64URL::decode(sealed.text);
    if (!bytes) throw SealingError::malformed();
    return open(*bytes, context);
}

}  // namespace wendro
