#include "WendroProtocol/Sealing/Sealer.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/Sealing/SealingError.hpp"
#include "WendroProtocol/TestBytes.hpp"

#include "Support/FailureOf.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace wendro {
namespace {

Sealer::NonceSource fixedNonce(Bytes nonce) {
    return [nonce](std::string_view) { return nonce; };
}

constexpr auto sealingErrorOf = &testsupport::failureOf<SealingError>;

const PairKey key(test::hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));

TEST(Sealer, EnvelopeLayout) {
    Sealer sealer(key, PairKey::Purpose::content, fixedNonce(Bytes(12, 7)));
    Bytes empty = sealer.seal({}, "ctx");
    ASSERT_EQ(empty.size(), 29u);
    EXPECT_EQ(empty[0], 1);
    EXPECT_EQ(Bytes(empty.begin() + 1, empty.begin() + 13), Bytes(12, 7));
    EXPECT_EQ(sealer.open(empty, "ctx"), Bytes{});
    EXPECT_EQ(sealer.sealText({}, "ctx").text.size(), 39u);

    Bytes hello = sealer.seal(test::bytesOf("hello"), "ctx");
    EXPECT_EQ(hello.size(), 34u);
    EXPECT_EQ(sealer.open(hello, "ctx"), test::bytesOf("hello"));
}

TEST(Sealer, TamperTable) {
    Sealer sealer(key, PairKey::Purpose::content);
    const std::string context = SealingContext::task("agent-1", "task-1");
    const Bytes envelope = sealer.seal(test::bytesOf("{\"a\":1}"), context);
    auto flipped = [&](std::size_t at) {
        Bytes b = envelope;
        b[at] ^= 0x01;
        return b;
    };
    Bytes version2 = envelope;
    version2[0] = 2;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string context;
        const Sealer* opener;
        SealingError error;
    };
    Sealer notify(key, PairKey::Purpose::notify);
    Sealer otherKey(PairKey::random(), PairKey::Purpose::content);
    Bytes short28(28, 1);
    Bytes version2short(29, 0);
    version2short[0] = 2;
    const Case cases[] = {
        {"nonce bit", flipped(5), context, &sealer, SealingError::cannotOpen()},
        {"ciphertext bit", flipped(14), context, &sealer, SealingError::cannotOpen()},
        {"tag bit", flipped(envelope.size() - 1), context, &sealer, SealingError::cannotOpen()},
        {"wrong context", envelope, SealingContext::task("agent-1", "task-2"), &sealer, SealingError::cannotOpen()},
        {"other purpose", envelope, context, &notify, SealingError::cannotOpen()},
        {"other pair key", envelope, context, &otherKey, SealingError::cannotOpen()},
        {"short input", short28, context, &sealer, SealingError::malformed()},
        {"empty input", {}, context, &sealer, SealingError::malformed()},
        {"version byte", version2, context, &sealer, SealingError::unsupportedVersion(2)},
        {"version byte, minimal", version2short, context, &sealer, SealingError::unsupportedVersion(2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sealingErrorOf([&] { c.opener->open(c.bytes, c.context); }), c.error) << c.name;
    }
    EXPECT_EQ(sealingErrorOf([&] { sealer.openText(Sealed{"abcde"}, context); }), SealingError::malformed());
    EXPECT_EQ(sealingErrorOf([&] { sealer.openText(Sealed{"ab cd"}, context); }), SealingError::malformed());
}

TEST(Sealer, FreshNoncesAndNonceLengthRefusal) {
    Sealer sealer(key, PairKey::Purpose::content);
    auto a = sealer.sealText(test::bytesOf("same"), "c"), b = sealer.sealText(test::bytesOf("same"), "c");
    EXPECT_NE(a, b);
    EXPECT_EQ(sealer.openText(a, "c"), sealer.openText(b, "c"));

    for (std::size_t n : {0u, 11u, 13u, 16u}) {
        Sealer odd(key, PairKey::Purpose::content, fixedNonce(Bytes(n, 1)));
        EXPECT_THROW(odd.seal(test::bytesOf("x"), "c"), CryptoError) << n;
    }
    EXPECT_EQ(sealingErrorOf([] { Sealer(Bytes(31, 0)); }), SealingError::badKey());
    EXPECT_EQ(sealingErrorOf([] { Sealer(Bytes(33, 0)); }), SealingError::badKey());
}

TEST(Sealer, CopiesShareTheirNonceSource) {
    int next = 0;
    auto counter = [&next](std::string_view) {
        Bytes n(12, 0);
        n[11] = static_cast<std::uint8_t>(next++);
        return n;
    };
    Sealer a(key, PairKey::Purpose::content, counter);
    Sealer b = a;
    Bytes first = a.seal({}, "c"), second = b.seal({}, "c");
    EXPECT_NE(Bytes(first.begin() + 1, first.begin() + 13), Bytes(second.begin() + 1, second.begin() + 13));
    EXPECT_EQ(next, 2);
}

TEST(Sealer, RandomNonceIsSafeAcrossThreads) {
    Sealer sealer(key, PairKey::Purpose::content);
    std::vector<std::thread> threads;
    std::vector<Bytes> out(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { out[i] = sealer.open(sealer.seal(Bytes(1000, std::uint8_t(i)), "c"), "c"); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], Bytes(1000, std::uint8_t(i)));
}

TEST(PairKey, ConstructionSubkeysFingerprintArtifactId) {
    EXPECT_EQ(sealingErrorOf([] { PairKey(Bytes(31)); }), SealingError::badKey());
    EXPECT_EQ(sealingErrorOf([] { PairKey(Bytes(33)); }), SealingError::badKey());
    EXPECT_FALSE(PairKey::fromBase64URL(Base64URL::encode(Bytes(31))));
    EXPECT_FALSE(PairKey::fromBase64URL("not base64"));
    ASSERT_TRUE(PairKey::fromBase64URL(key.toBase64URL()));
    EXPECT_EQ(*PairKey::fromBase64URL(key.toBase64URL()), key);
    EXPECT_EQ(key.toBase64URL().size(), 43u);

    std::set<Crypto::Key32> subkeys;
    for (auto p :
         {PairKey::Purpose::content, PairKey::Purpose::notify, PairKey::Purpose::remoteControl, PairKey::Purpose::artifactId}) {
        subkeys.insert(key.subkey(p));
        EXPECT_EQ(PairKey::purposeFromLabel(PairKey::label(p)), p);
    }
    EXPECT_EQ(subkeys.size(), 4u);
    EXPECT_FALSE(PairKey::purposeFromLabel("content"));

    std::string fp = key.fingerprint();
    EXPECT_EQ(fp, test::toHex(ByteView(Crypto::sha256(key.root()).data(), 4)));
    EXPECT_EQ(fp.size(), 8u);

    auto id = key.artifactID(test::bytesOf("artifact bytes"));
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(id, key.artifactID(test::bytesOf("artifact bytes")));
    EXPECT_NE(id, PairKey::random().artifactID(test::bytesOf("artifact bytes")));
}

TEST(SealingContext, Composition) {
    EXPECT_EQ(SealingContext::agent("A"), "agent:A");
    EXPECT_EQ(SealingContext::task("A", "T"), "task:A:T");
    EXPECT_EQ(SealingContext::projects("A"), "projects:A");
    EXPECT_EQ(SealingContext::messages("A", "T"), "messages:A:T");
    EXPECT_EQ(SealingContext::result("C"), "result:C");
    EXPECT_EQ(SealingContext::notify("A", "T"), "notify:A:T");
    EXPECT_EQ(SealingContext::command("A", "C"), "command:A:C");
    EXPECT_EQ(SealingContext::artifact("A", "X"), "artifact:A:X");
    EXPECT_EQ(SealingContext::keyEnvelope("A"), "key-envelope:A");
    EXPECT_EQ(SealingContext::client(), "client");
    EXPECT_EQ(SealingContext::remoteControl("A"), "rc:A");
    EXPECT_EQ(SealingContext::remoteControlResponse("A", "ch", -5), "rc:A:rsp:ch:-5");
    EXPECT_EQ(SealingContext::remoteControlStreamPacket("A", "ch", 17, 0), "rc:A:rsp:ch:17:0");
}

}  // namespace
}  // namespace wendro
