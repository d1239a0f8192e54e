#include "WendroProtocol/Sealing/Sealer.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"

#include <algorithm>
#include <memory>

namespace wendro {

Bytes Sealer::randomNonce(std::string_view) { return Crypto::randomBytes(Crypto::gcmNonceBytes); }

Sealer::Sealer(ByteView key, NonceSource nonce) : Sealer(key, share(std::move(nonce))) {}

Sealer::Sealer(ByteView key, SharedNonceSource nonce) : key_{}, nonce_(std::move(nonce)) {
    if (key.size() != key_.size()) throw SealingError::badKey();
    // The default source fills the envelope in place, without a buffer per nonce.
    using Plain = Bytes (*)(std::string_view);
    const Plain* plain = nonce_ && *nonce_ ? nonce_->target<Plain>() : nullptr;
    randomNonces_ = plain != nullptr && *plain == &Sealer::randomNonce;
    std::copy(key.begin(), key.end(), key_.begin());
}

Sealer::Sealer(const PairKey& key, PairKey::Purpose purpose, NonceSource nonce)
    : Sealer(key.subkey(purpose), share(std::move(nonce))) {}

Sealer::Sealer(const PairKey& key, PairKey::Purpose purpose, SharedNonceSource nonce)
    : Sealer(key.subkey(purpose), std::move(nonce)) {}

void Sealer::sealInto(ByteView plaintext, std::string_view context, std::uint8_t* out) const {
    out[0] = version;
    std::uint8_t* nonce = out + 1;
    if (randomNonces_) {
        Crypto::randomBytes(std::span<std::uint8_t>(nonce, Crypto::gcmNonceBytes));
    } else {
        Bytes given = (*nonce_)(context);
        // A nonce of another length is refused rather than stretched or cut: either would make
        // envelopes that no peer opens, or repeat a nonce.
        if (given.size() != Crypto::gcmNonceBytes) throw CryptoError("nonce must be exactly 12 bytes");
        std::copy(given.begin(), given.end(), nonce);
    }
    std::uint8_t* body = nonce + Crypto::gcmNonceBytes;
    Crypto::aes256gcmSeal(key_, ByteView(nonce, Crypto::gcmNonceBytes), asBytes(context), plaintext, body,
                          body + plaintext.size());
}

Bytes Sealer::seal(ByteView plaintext, std::string_view context) const {
    Bytes out(overhead + plaintext.size());
    sealInto(plaintext, context, out.data());
    return out;
}

Sealed Sealer::sealText(ByteView plaintext, std::string_view context) const {
    // The envelope goes to an uninitialised buffer and is encoded straight into the text, which
    // is sized once and not filled first.
    const std::size_t size = overhead + plaintext.size();
    std::unique_ptr<std::uint8_t[]> envelope(new std::uint8_t[size]);
    sealInto(plaintext, context, envelope.get());
    return Sealed{Base64URL::encode(ByteView(envelope.get(), size))};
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
