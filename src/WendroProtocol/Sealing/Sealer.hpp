#pragma once

#include "WendroProtocol/ProtocolCoding.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealed.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace wendro {

// Seals bytes under one 32-byte key: 0x01, the 12-byte nonce, the AES-256-GCM ciphertext and
// its 16-byte tag, with the context text as associated data.
class Sealer {
public:
    // Gives the nonce for one seal; must be safe to call from any thread.
    using NonceSource = std::function<Bytes(std::string_view context)>;

    static constexpr std::uint8_t version = 1;
    static constexpr std::size_t overhead = 1 + Crypto::gcmNonceBytes + Crypto::gcmTagBytes;

    // 12 fresh random bytes per call; the context is ignored.
    static Bytes randomNonce(std::string_view context);

    // Copies of a sealer, and sealers built from one shared source, call the same source: a
    // stateful source (a counter) then never hands one nonce to two of them.
    using SharedNonceSource = std::shared_ptr<const NonceSource>;
    static SharedNonceSource share(NonceSource nonce) { return std::make_shared<const NonceSource>(std::move(nonce)); }

    // Throws SealingError::badKey unless `key` is exactly 32 bytes.
    Sealer(ByteView key, NonceSource nonce = randomNonce);
    Sealer(ByteView key, SharedNonceSource nonce);
    Sealer(const PairKey& key, PairKey::Purpose purpose, NonceSource nonce = randomNonce);
    Sealer(const PairKey& key, PairKey::Purpose purpose, SharedNonceSource nonce);

    const Crypto::Key32& key() const { return key_; }
    const NonceSource& nonce() const { return *nonce_; }

    // Throws CryptoError when the nonce source gives anything but 12 bytes.
    Bytes seal(ByteView plaintext, std::string_view context) const;
    Sealed sealText(ByteView plaintext, std::string_view context) const;

    // The value as protocol JSON (sorted keys, "/" unescaped), sealed. A file that calls these
    // includes ProtocolJSON.hpp.
    template <class T>
    Sealed sealValue(const T& value, std::string_view context) const {
        return sealText(asBytes(ProtocolJSON::encode(value)), context);
    }
    // Opens and decodes; JSON errors reach the caller as DecodingError.
    template <class T>
    T openValue(const Sealed& sealed, std::string_view context) const {
        Bytes plaintext = openText(sealed, context);
        return ProtocolJSON::decode<T>(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    }

    // Throw SealingError: malformed (short input, bad text), unsupportedVersion, cannotOpen.
    Bytes open(ByteView envelope, std::string_view context) const;
    Bytes openText(const Sealed& sealed, std::string_view context) const;

    // Writes the envelope (overhead + plaintext.size() bytes) to `out`. The plaintext may lie
    // where its ciphertext goes (at out + 1 + the nonce): it is then sealed in place.
    void sealInto(ByteView plaintext, std::string_view context, std::uint8_t* out) const;

private:
    Crypto::Key32 key_;
    SharedNonceSource nonce_;
    bool randomNonces_ = false;
};

}  // namespace wendro
