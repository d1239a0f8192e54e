#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

RelayCredentials make(std::string url = "https://relay.example/") {
    return RelayCredentials{*URL::parse(url), "agent-1", "token-1"};
}

TEST(RelayCredentials, CodesOnlyPresentFieldsAndReadsNullAsAbsent) {
    EXPECT_EQ(ProtocolJSON::encode(make()),
              R"({"agentId":"agent-1","agentToken":"token-1","relayURL":"https://relay.example/"})");
    auto c = ProtocolJSON::decode<RelayCredentials>(
        R"({"relayURL":"http://127.0.0.1:8080","agentId":"a","agentToken":"t","pairId":null,"extra":1,"pairKey":"k"})");
    EXPECT_FALSE(c.pairId);
    EXPECT_EQ(c.pairKey, "k");
    EXPECT_EQ(c.relayURL.port, 8080);

    auto full = make();
    full.pairId = "p";
    full.pairKey = "q";
    full.offerKey = "o";
    EXPECT_EQ(ProtocolJSON::decode<RelayCredentials>(ProtocolJSON::encode(full)), full);

    EXPECT_THROW(ProtocolJSON::decode<RelayCredentials>(R"({"relayURL":"https://r/","agentId":"a"})"), DecodingError);
    EXPECT_THROW(ProtocolJSON::decode<RelayCredentials>(R"({"relayURL":"not a url","agentId":"a","agentToken":"t"})"),
                 DecodingError);
    EXPECT_THROW(ProtocolJSON::decode<RelayCredentials>(R"({"relayURL":"https://r/","agentId":"a","agentToken":5})"),
                 DecodingError);
}

TEST(RelayCredentials, AuthHeadersCarryThePairHintOnlyWhenThereIsOne) {
    auto c = make();
    auto h = c.authHeaders();
    EXPECT_EQ(h, (std::map<std::string, std::string>{
                     {"Authorization", "Bearer token-1"}, {"X-Agent-Id", "agent-1"}, {"X-Protocol-Version", "3.9"}}));
    c.pairId = "";
    EXPECT_EQ(c.authHeaders().size(), 3u);
    c.pairId = "pair/1:x";
    EXPECT_EQ(c.authHeaders().at("X-Pair-Hint"), "pair/1:x");
    EXPECT_EQ(c.authHeaders().size(), 4u);
    // What no relay issues is never sent back (a stored one from an older version included).
    for (std::string bad : {std::string(129, 'p'), std::string(20'000, 'p'), std::string("pair 1"),
                            std::string("pair-1\r\nX-Other: 1"), std::string("配对")}) {
        c.pairId = bad;
        EXPECT_EQ(c.authHeaders().count("X-Pair-Hint"), 0u) << bad.substr(0, 20);
    }
    c.pairId = std::string(128, 'p');
    EXPECT_EQ(c.authHeaders().count("X-Pair-Hint"), 1u);
}

TEST(RelayCredentials, SessionURLAppendsAgentWsAndPicksTheScheme) {
    struct Case {
        const char* relay;
        const char* session;
    } cases[] = {
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/agent/ws"},
        {"https://relay.example:8443/relay/", "wss://relay.example:8443/relay/agent/ws"},
        {"https://relay.example/base", "wss://relay.example/base/agent/ws"},
        {"HTTP://h/", "wss://h/agent/ws"},
        {"http://u@[::1]:9/x?q=1#f", "ws://u@[::1]:9/x/agent/ws?q=1#f"},
    };
    for (const auto& c : cases) {
        auto url = make(c.relay).relaySessionURL();
        ASSERT_TRUE(url) << c.relay;
        EXPECT_EQ(url->text, c.session);
    }
    EXPECT_FALSE(make("mailto:someone").relaySessionURL());
}

TEST(RelayCredentials, KeyAccessorsRefuseWhatIsNot32Bytes) {
    auto c = make();
    EXPECT_FALSE(c.pairKeyBytes());
    Crypto::Key32 key{};
    key[0] = 7;
    c.pairKey = Base64URL::encode(key);
    ASSERT_EQ(c.pairKey->size(), 43u);
    EXPECT_EQ(c.pairKeyBytes(), key);
    c.pairKey = Base64URL::encode(Bytes(31, 1));
    EXPECT_FALSE(c.pairKeyBytes());
    c.pairKey = Base64URL::encode(Bytes(33, 1));
    EXPECT_FALSE(c.pairKeyBytes());
    c.pairKey = std::string(42, 'A') + "*";
    EXPECT_FALSE(c.pairKeyBytes());
}

TEST(RelayCredentials, OfferKeysAreFreshAndAdoptingAPairKeyEndsTheOffer) {
    auto a = make().withNewOfferKey();
    auto b = a.withNewOfferKey();
    ASSERT_TRUE(a.offerPrivateKey() && b.offerPrivateKey());
    EXPECT_NE(a.offerKey, b.offerKey);
    EXPECT_NE(a, b);  // differ in the offer key alone
    Crypto::Key32 key{};
    key.fill(9);
    auto paired = b.adoptingPairKey(key);
    EXPECT_FALSE(paired.offerKey);
    EXPECT_EQ(paired.pairKeyBytes(), key);
    EXPECT_EQ(paired.agentToken, b.agentToken);
}

}  // namespace
}  // namespace wendro
