#include "WendroProtocol/Sealing/KeyEnvelope.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/TestBytes.hpp"

#include "Support/FailureOf.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

constexpr auto sealingErrorOf = &testsupport::failureOf<SealingError>;

struct KeyEnvelopeTest : ::testing::Test {
    Crypto::X25519KeyPair host = Crypto::x25519Generate();
    Bytes rootKey = Crypto::randomBytes(32);
    KeyEnvelope sealTo(ByteView plaintext, std::string_view id = "agent-1") {
        return KeyEnvelope::seal(plaintext, host.publicKey, id, Crypto::x25519Generate().privateKey);
    }
};

TEST_F(KeyEnvelopeTest, OpensOnlyForItsKeyAndContext) {
    KeyEnvelope envelope = sealTo(rootKey);
    EXPECT_EQ(envelope.epk.size(), 43u);
    EXPECT_EQ(envelope.sealed.text.size(), 82u);
    auto opened = KeyEnvelope::open(envelope, host.privateKey, "agent-1");
    EXPECT_EQ(Bytes(opened.begin(), opened.end()), rootKey);

    EXPECT_EQ(sealingErrorOf([&] { KeyEnvelope::open(envelope, Crypto::x25519Generate().privateKey, "agent-1"); }),
              SealingError::cannotOpen());
    EXPECT_EQ(sealingErrorOf([&] { KeyEnvelope::open(envelope, host.privateKey, "agent-2"); }), SealingError::cannotOpen());

    KeyEnvelope padded = envelope;
    padded.epk += "=";
    EXPECT_EQ(KeyEnvelope::open(padded, host.privateKey, "agent-1"), opened);
}

TEST_F(KeyEnvelopeTest, FailureTable) {
    KeyEnvelope good = sealTo(rootKey);
    auto with = [&](std::string epk, std::string sealed) { return KeyEnvelope{std::move(epk), Sealed{std::move(sealed)}}; };
    Bytes sealedBytes = *Base64URL::decode(good.sealed.text);
    auto tampered = [&](std::size_t at) {
        Bytes b = sealedBytes;
        b[at] ^= 0x80;
        return Base64URL::encode(b);
    };
    Bytes version2 = sealedBytes;
    version2[0] = 2;
    struct Case {
        const char* name;
        KeyEnvelope envelope;
        SealingError error;
    };
    const Case cases[] = {
        {"epk of 31 bytes", with(Base64URL::encode(Bytes(31, 9)), good.sealed.text), SealingError::malformed()},
        {"epk of 33 bytes", with(Base64URL::encode(Bytes(33, 9)), good.sealed.text), SealingError::malformed()},
        {"epk length 1 mod 4", with(good.epk.substr(0, 41), good.sealed.text), SealingError::malformed()},
        {"epk with a space", with(good.epk.substr(0, 20) + " " + good.epk.substr(21), good.sealed.text),
         SealingError::malformed()},
        {"epk with a period", with(good.epk.substr(0, 20) + "." + good.epk.substr(21), good.sealed.text),
         SealingError::malformed()},
        {"bad epk reported before bad sealed", with("x", ""), SealingError::malformed()},
        {"low-order epk", with(Base64URL::encode(Bytes(32, 0)), good.sealed.text), SealingError::badKey()},
        {"another epk", with(Base64URL::encode(Crypto::x25519Generate().publicKey), good.sealed.text),
         SealingError::cannotOpen()},
        {"empty sealed", with(good.epk, ""), SealingError::malformed()},
        {"sealed version 2", with(good.epk, Base64URL::encode(version2)), SealingError::unsupportedVersion(2)},
        {"ciphertext bit", with(good.epk, tampered(20)), SealingError::cannotOpen()},
        {"tag bit", with(good.epk, tampered(sealedBytes.size() - 3)), SealingError::cannotOpen()},
        {"16-byte key", sealTo(Bytes(16, 1)), SealingError::badKey()},
        {"33-byte key", sealTo(Bytes(33, 1)), SealingError::badKey()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sealingErrorOf([&] { KeyEnvelope::open(c.envelope, host.privateKey, "agent-1"); }), c.error) << c.name;
}

TEST_F(KeyEnvelopeTest, RefusesToSealToALowOrderKey) {
    EXPECT_EQ(sealingErrorOf([&] { KeyEnvelope::seal(rootKey, Bytes(32, 0), "agent-1", Crypto::x25519Generate().privateKey); }),
              SealingError::badKey());
}

TEST(KeyEnvelopePublicKey, EncodeDecode) {
    auto pair = Crypto::x25519Generate();
    std::string text = KeyEnvelope::encodePublicKey(pair.publicKey);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(KeyEnvelope::decodePublicKey(text), pair.publicKey);
    EXPECT_FALSE(KeyEnvelope::decodePublicKey(text.substr(0, 42)));
    EXPECT_FALSE(KeyEnvelope::decodePublicKey(text + "A"));
    EXPECT_FALSE(KeyEnvelope::decodePublicKey(Base64URL::encode(Bytes(31, 1))));
}

}  // namespace
}  // namespace wendro
