#include "WendroProtocol/Sealing/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <pthread.h>

namespace wendro {
namespace {

[[noreturn]] void fail(const char* what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text = what;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    throw CryptoError(text);
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Fetched once: an implicit fetch on every init costs a provider lookup per message.
const EVP_CIPHER* aesGcm() {
    static const EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        if (!c) fail("AES-256-GCM unavailable");
        return c;
    }();
    return cipher;
}

// Contexts kept per thread and per key: setting a key runs AES's key schedule, which costs as much as
// sealing a few hundred bytes, so a context keeps its key and each message only sets the nonce. A thread
// alternates between a few keys at most (the content key, the remote-control key, a pairing's), so a
// handful of slots per direction suffices; a new key takes the slot used longest ago.
class KeyedCipherContexts {
public:
    ~KeyedCipherContexts() {
        for (Slot& slot : slots_) OPENSSL_cleanse(slot.key.data(), slot.key.size());
    }

    // A context ready for a message under `key` with `nonce`, or null when OpenSSL refused.
    EVP_CIPHER_CTX* prepare(ByteView key, ByteView nonce, bool encrypt) {
        Slot* slot = nullptr;
        for (Slot& candidate : slots_) {
            if (candidate.keyed && candidate.encrypt == encrypt && sameKey(candidate.key, key)) {
                slot = &candidate;
                break;
            }
        }
        const bool known = slot != nullptr;
        if (!known) {
            slot = &slots_[0];
            for (Slot& candidate : slots_)
                if (candidate.lastUse < slot->lastUse) slot = &candidate;
            forget(*slot);
            if (!slot->context) {
                slot->context.reset(EVP_CIPHER_CTX_new());
                if (!slot->context) fail("EVP_CIPHER_CTX_new");
            }
        }
        EVP_CIPHER_CTX* ctx = slot->context.get();
        // A known key sets only the nonce and keeps the schedule.
        const EVP_CIPHER* cipher = known ? nullptr : aesGcm();
        const std::uint8_t* newKey = known ? nullptr : key.data();
        const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, newKey, nonce.data(), nullptr)
                               : EVP_DecryptInit_ex2(ctx, cipher, newKey, nonce.data(), nullptr);
        if (ok != 1) {
            forget(*slot);
            return nullptr;
        }
        if (!known) {
            std::memcpy(slot->key.data(), key.data(), slot->key.size());
            slot->encrypt = encrypt;
            slot->keyed = true;
        }
        slot->lastUse = ++clock_;
        return ctx;
    }

private:
    // In time that does not depend on where the keys differ, a word at a time: CRYPTO_memcmp's
    // byte loop over each slot's key cost about a tenth of sealing a kilobyte.
    static bool sameKey(const std::array<std::uint8_t, Crypto::aesKeyBytes>& kept, ByteView key) {
        std::uint64_t difference = 0;
        for (std::size_t i = 0; i < kept.size(); i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, kept.data() + i, 8);
            std::memcpy(&b, key.data() + i, 8);
            difference |= a ^ b;
        }
        return difference == 0;
    }

    struct Slot {
        std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context;
        std::array<std::uint8_t, Crypto::aesKeyBytes> key{};
        bool keyed = false;
        bool encrypt = true;
        std::uint64_t lastUse = 0;
    };

    static void forget(Slot& slot) {
        slot.keyed = false;
        slot.lastUse = 0;
        OPENSSL_cleanse(slot.key.data(), slot.key.size());
        slot.context.reset();  // its key schedule goes with it
    }

    std::array<Slot, 6> slots_{};
    std::uint64_t clock_ = 0;
};

KeyedCipherContexts& threadCipherContexts() {
    thread_local KeyedCipherContexts contexts;
    return contexts;
}

void checkGcmArguments(ByteView key, ByteView nonce) {
    if (key.size() != Crypto::aesKeyBytes) throw CryptoError("AES-256-GCM key must be 32 bytes");
    if (nonce.size() != Crypto::gcmNonceBytes) throw CryptoError("AES-GCM nonce must be 12 bytes");
}

int toInt(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw CryptoError("buffer too large");
    return static_cast<int>(n);
}

PkeyPtr rawPrivateKey(int type, ByteView key) {
    if (key.size() != 32) throw CryptoError("private key must be 32 bytes");
    PkeyPtr pkey{EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size())};
    if (!pkey) fail("bad private key");
    return pkey;
}

PkeyPtr rawPublicKey(int type, ByteView key) {
    if (key.size() != 32) throw CryptoError("public key must be 32 bytes");
    PkeyPtr pkey{EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size())};
    if (!pkey) fail("bad public key");
    return pkey;
}

Crypto::Key32 rawPublicOf(EVP_PKEY* pkey) {
    Crypto::Key32 out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &length) != 1 || length != out.size())
        fail("EVP_PKEY_get_raw_public_key");
    return out;
}

// OpenSSL's generator runs in user space, seeded from the kernel and reseeded after fork.
void fillRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20));
        if (RAND_bytes(out.data() + done, chunk) != 1) fail("RAND_bytes");
        done += static_cast<std::size_t>(chunk);
    }
}

// Bumped in a forked child, so that it never hands out bytes its parent may also hand out.
std::atomic<unsigned> forkGeneration{0};

// Each call into the generator costs about as much as sealing a kilobyte, so small requests
// (nonces, keys, ids) are served from a per-thread reserve filled a few kilobytes at a time.
// Served bytes are wiped from it; a forked child starts over.
class RandomReserve {
public:
    static constexpr std::size_t largest = 64;

    RandomReserve() {
        static const bool registered = [] {
            return ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
        }();
        if (!registered) throw CryptoError("pthread_atfork failed");
    }
    ~RandomReserve() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

    void take(std::span<std::uint8_t> out) {
        const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
        if (generation != generation_ || bytes_.size() - used_ < out.size()) {
            fillRandom(bytes_);
            used_ = 0;
            generation_ = generation;
        }
        std::uint8_t* from = bytes_.data() + used_;
        std::memcpy(out.data(), from, out.size());
        OPENSSL_cleanse(from, out.size());
        used_ += out.size();
    }

private:
    std::array<std::uint8_t, 4096> bytes_{};
    std::size_t used_ = 4096;  // empty until the first request
    unsigned generation_ = 0;
};

RandomReserve& threadRandomReserve() {
    thread_local RandomReserve reserve;
    return reserve;
}

}  // namespace

void Crypto::aes256gcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* ciphertextOut,
                           std::uint8_t* tagOut) {
    checkGcmArguments(key, nonce);
    EVP_CIPHER_CTX* ctx = threadCipherContexts().prepare(key, nonce, true);
    if (!ctx) fail("GCM init");
    int length = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), toInt(aad.size())) != 1) fail("GCM aad");
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx, ciphertextOut, &length, plaintext.data(), toInt(plaintext.size())) != 1)
        fail("GCM encrypt");
    if (EVP_EncryptFinal_ex(ctx, ciphertextOut + plaintext.size(), &length) != 1) fail("GCM final");
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, gcmTagBytes, tagOut) != 1) fail("GCM tag");
}

bool Crypto::aes256gcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                           std::uint8_t* plaintextOut) {
    checkGcmArguments(key, nonce);
    if (tag.size() != gcmTagBytes) return false;
    EVP_CIPHER_CTX* ctx = threadCipherContexts().prepare(key, nonce, false);
    if (!ctx) {
        ERR_clear_error();
        return false;
    }
    int length = 0;
    bool ok = (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), toInt(aad.size())) == 1) &&
              (ciphertext.empty() ||
               EVP_DecryptUpdate(ctx, plaintextOut, &length, ciphertext.data(), toInt(ciphertext.size())) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, gcmTagBytes, const_cast<std::uint8_t*>(tag.data())) == 1 &&
              EVP_DecryptFinal_ex(ctx, plaintextOut + ciphertext.size(), &length) == 1;
    if (!ok) {
        ERR_clear_error();
        if (!ciphertext.empty()) OPENSSL_cleanse(plaintextOut, ciphertext.size());
    }
    return ok;
}

Crypto::Key32 Crypto::sha256(ByteView data) {
    Key32 out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) fail("SHA-256");
    return out;
}

Crypto::Key32 Crypto::hmacSha256(ByteView key, ByteView data) {
    Key32 out{};
    unsigned int length = 0;
    static const std::uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), toInt(key.size()), data.data(), data.size(), out.data(),
              &length))
        fail("HMAC-SHA256");
    return out;
}

Bytes Crypto::hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
    static EVP_KDF* kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        if (!k) fail("HKDF unavailable");
        return k;
    }();
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx{EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free};
    if (!ctx) fail("EVP_KDF_CTX_new");
    char digest[] = "SHA256";
    static std::uint8_t none = 0;
    auto ptr = [](ByteView v) -> std::uint8_t* { return v.empty() ? &none : const_cast<std::uint8_t*>(v.data()); };
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
    // An absent salt is the RFC's zero-length salt; OpenSSL substitutes HashLen zeros, the same key.
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF-SHA256");
    return out;
}

void Crypto::randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (out.size() <= RandomReserve::largest) {
        threadRandomReserve().take(out);
        return;
    }
    fillRandom(out);
}

Bytes Crypto::randomBytes(std::size_t count) {
    Bytes out(count);
    randomBytes(out);
    return out;
}

Crypto::X25519KeyPair Crypto::x25519Generate() {
    X25519KeyPair pair{};
    randomBytes(pair.privateKey);
    pair.publicKey = x25519PublicKey(pair.privateKey);
    return pair;
}

Crypto::Key32 Crypto::x25519PublicKey(ByteView privateKey) {
    PkeyPtr key = rawPrivateKey(EVP_PKEY_X25519, privateKey);
    return rawPublicOf(key.get());
}

Crypto::Key32 Crypto::x25519(ByteView privateKey, ByteView peerPublicKey) {
    PkeyPtr own = rawPrivateKey(EVP_PKEY_X25519, privateKey);
    PkeyPtr peer = rawPublicKey(EVP_PKEY_X25519, peerPublicKey);
    std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter> ctx{EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr)};
    if (!ctx) fail("EVP_PKEY_CTX_new");
    Key32 secret{};
    std::size_t length = secret.size();
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size())
        fail("X25519");
    // A low-order peer key forces an all-zero secret that an attacker knows; never use it.
    static const Key32 zero{};
    if (CRYPTO_memcmp(secret.data(), zero.data(), zero.size()) == 0) throw CryptoError("X25519: low-order public key");
    return secret;
}

Crypto::Key32 Crypto::ed25519PublicKey(ByteView seed) {
    PkeyPtr key = rawPrivateKey(EVP_PKEY_ED25519, seed);
    return rawPublicOf(key.get());
}

std::array<std::uint8_t, 64> Crypto::ed25519Sign(ByteView seed, ByteView message) {
    PkeyPtr key = rawPrivateKey(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx{EVP_MD_CTX_new()};
    std::array<std::uint8_t, 64> signature{};
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        fail("Ed25519 sign");
    return signature;
}

bool Crypto::ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PkeyPtr key{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size())};
    if (!key) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx{EVP_MD_CTX_new()};
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

bool Crypto::equalConstantTime(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace wendro
