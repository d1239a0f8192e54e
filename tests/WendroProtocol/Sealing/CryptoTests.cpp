#include "WendroProtocol/Sealing/Crypto.hpp"

#include "WendroProtocol/TestBytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace wendro {
namespace {

using test::hex;
using test::toHex;

TEST(Crypto, AesGcmMatchesPublishedVectorsAndRefusesTampering) {
    Bytes key(32, 0), nonce(12, 0);
    std::uint8_t tag[16];
    Crypto::aes256gcmSeal(key, nonce, {}, {}, nullptr, tag);
    EXPECT_EQ(toHex(ByteView(tag, 16)), "530f8afbc74536b9a963b4f1c4cb738b");

    Bytes plaintext(16, 0), ciphertext(16);
    Crypto::aes256gcmSeal(key, nonce, {}, plaintext, ciphertext.data(), tag);
    EXPECT_EQ(toHex(ciphertext), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(toHex(ByteView(tag, 16)), "d0d1c8a799996bf0265b98b5d48ab919");

    Bytes opened(16);
    EXPECT_TRUE(Crypto::aes256gcmOpen(key, nonce, {}, ciphertext, ByteView(tag, 16), opened.data()));
    EXPECT_EQ(opened, plaintext);
    ciphertext[3] ^= 0x10;
    EXPECT_FALSE(Crypto::aes256gcmOpen(key, nonce, {}, ciphertext, ByteView(tag, 16), opened.data()));
    EXPECT_EQ(opened, Bytes(16, 0)) << "no partial plaintext after a failed open";

    EXPECT_THROW(Crypto::aes256gcmSeal(key, Bytes(11), {}, {}, nullptr, tag), CryptoError);
    EXPECT_THROW(Crypto::aes256gcmSeal(Bytes(16), nonce, {}, {}, nullptr, tag), CryptoError);
}

// Keys stay set in per-thread contexts: more keys than the thread keeps, in both directions and in
// turn, must each seal as a fresh context would, and a context keyed for one key never opens another's.
TEST(Crypto, AesGcmUnderManyKeysInTurnMatchesAFreshContext) {
    Bytes nonce(12, 7), plaintext = Crypto::randomBytes(100);
    std::vector<Bytes> keys;
    for (int i = 0; i < 9; ++i) keys.push_back(Bytes(32, static_cast<std::uint8_t>(i)));
    std::vector<Bytes> first(keys.size());
    std::vector<std::array<std::uint8_t, 16>> tags(keys.size());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            Bytes sealed(plaintext.size());
            std::array<std::uint8_t, 16> tag{};
            Crypto::aes256gcmSeal(keys[i], nonce, {}, plaintext, sealed.data(), tag.data());
            if (round == 0) {
                first[i] = sealed;
                tags[i] = tag;
            }
            EXPECT_EQ(sealed, first[i]) << "key " << i << " round " << round;
            EXPECT_EQ(tag, tags[i]);
            Bytes opened(plaintext.size());
            EXPECT_TRUE(Crypto::aes256gcmOpen(keys[i], nonce, {}, sealed, tags[i], opened.data()));
            EXPECT_EQ(opened, plaintext);
            const Bytes& other = keys[(i + 1) % keys.size()];
            EXPECT_FALSE(Crypto::aes256gcmOpen(other, nonce, {}, sealed, tags[i], opened.data()));
        }
    }
    // Key 0 of 32 zero bytes gives the published vector's ciphertext prefix under a zero nonce.
    Bytes zeroNonce(12, 0), zeros(16, 0), out(16);
    std::uint8_t tag[16];
    Crypto::aes256gcmSeal(keys[0], zeroNonce, {}, zeros, out.data(), tag);
    EXPECT_EQ(toHex(out), "cea7403d4d606b6e074ec5d3baf39d18");
}

// Small requests come from a per-thread reserve: a forked child must not hand out what its
// parent hands out next (two processes sealing under one key would repeat a nonce).
TEST(Crypto, RandomBytesOfAForkedChildDifferFromItsParents) {
    Crypto::randomBytes(12);  // the reserve now holds bytes
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        Bytes child = Crypto::randomBytes(16);
        (void)!::write(fds[1], child.data(), child.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    Bytes child(16);
    ASSERT_EQ(::read(fds[0], child.data(), child.size()), 16);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(child, Crypto::randomBytes(16));
}

TEST(Crypto, HashesMatchRfcVectors) {
    EXPECT_EQ(toHex(Crypto::sha256(asBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(Crypto::hmacSha256(Bytes(20, 0x0b), asBytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // RFC 5869 cases 1 and 3 (the second without salt and info).
    EXPECT_EQ(toHex(Crypto::hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(toHex(Crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, X25519MatchesRfc7748AndRefusesLowOrderKeys) {
    Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto alicePublic = Crypto::x25519PublicKey(alice);
    auto bobPublic = Crypto::x25519PublicKey(bob);
    EXPECT_EQ(toHex(alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bobPublic), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(toHex(Crypto::x25519(alice, bobPublic)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(Crypto::x25519(bob, alicePublic), Crypto::x25519(alice, bobPublic));

    // The identity point and a point of order 8: both force an all-zero secret.
    EXPECT_THROW(Crypto::x25519(alice, Bytes(32, 0)), CryptoError);
    EXPECT_THROW(Crypto::x25519(alice, hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")), CryptoError);
    EXPECT_THROW(Crypto::x25519(alice, Bytes(31, 1)), CryptoError);

    auto pair = Crypto::x25519Generate();
    EXPECT_EQ(Crypto::x25519PublicKey(pair.privateKey), pair.publicKey);
}

TEST(Crypto, Ed25519MatchesRfc8032) {
    Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto publicKey = Crypto::ed25519PublicKey(seed);
    EXPECT_EQ(toHex(publicKey), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = Crypto::ed25519Sign(seed, {});
    EXPECT_EQ(
        toHex(signature),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(Crypto::ed25519Verify(publicKey, {}, signature));
    signature[10] ^= 1;
    EXPECT_FALSE(Crypto::ed25519Verify(publicKey, {}, signature));
    EXPECT_FALSE(Crypto::ed25519Verify(publicKey, {}, ByteView(signature.data(), 63)));
}

TEST(Crypto, RandomBytesDiffer) {
    EXPECT_NE(Crypto::randomBytes(16), Crypto::randomBytes(16));
    EXPECT_EQ(Crypto::randomBytes(0).size(), 0u);
    EXPECT_EQ(Crypto::randomBytes(100'000).size(), 100'000u);
}

}  // namespace
}  // namespace wendro
