#pragma once

// The one door to the cryptography library: everything the sealing code needs from
// OpenSSL 3, behind plain byte spans, so no other file includes an OpenSSL header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// A failure inside the cryptography library, or an argument it refuses.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Crypto {
    static constexpr std::size_t aesKeyBytes = 32;
    static constexpr std::size_t gcmNonceBytes = 12;
    static constexpr std::size_t gcmTagBytes = 16;

    using Key32 = std::array<std::uint8_t, 32>;

    // AES-256-GCM. Writes the ciphertext (plaintext.size() bytes) to `ciphertextOut` and the
    // tag to `tagOut`; the output may not overlap the input. Throws CryptoError when the key
    // is not 32 bytes or the nonce not 12.
    static void aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* ciphertextOut,
                              std::uint8_t* tagOut);
    // Returns false when authentication fails; `plaintextOut` is then zeroed.
    static bool aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                              std::uint8_t* plaintextOut);

    static Key32 sha256(ByteView data);
    static Key32 hmacSha256(ByteView key, ByteView data);
    // RFC 5869 extract-then-expand.
    static Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

    // Bytes from OpenSSL's generator (seeded from the kernel), small requests through a
    // per-thread reserve; throws CryptoError when it fails, never gives fewer.
    static void randomBytes(std::span<std::uint8_t> out);
    static Bytes randomBytes(std::size_t count);

    // X25519 (RFC 7748). Keys are 32 raw bytes.
    struct X25519KeyPair {
        Key32 privateKey;
        Key32 publicKey;
    };
    static X25519KeyPair x25519Generate();
    static Key32 x25519PublicKey(ByteView privateKey);
    // Throws CryptoError for malformed keys and for a low-order peer key (all-zero secret).
    static Key32 x25519(ByteView privateKey, ByteView peerPublicKey);

    // Ed25519 (RFC 8032); a private key is its 32-byte seed.
    static Key32 ed25519PublicKey(ByteView seed);
    static std::array<std::uint8_t, 64> ed25519Sign(ByteView seed, ByteView message);
    static bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

    // Constant-time comparison of equal-length buffers; false when lengths differ.
    static bool equalConstantTime(ByteView a, ByteView b);
};

}  // namespace wendro
