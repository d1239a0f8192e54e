#include "WendroConnectors/Dsh/DshWebCookie.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

namespace wendro {
namespace {

DshWebSecret countingSecret() {
    DshWebSecret secret{};
    std::iota(secret.begin(), secret.end(), 0);
    return secret;
}

// base64url of the bytes 0..31.
constexpr std::string_view countingText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string section(std::string_view secretLine) {
    return "client-connection/browser-session:\n  payload:\n    " + std::string(secretLine) + "\n";
}

TEST(DshWebCredentials, FindsTheSecretOfThePayloadBlockOfTheSection) {
    const std::string good = "secret: " + std::string(countingText);
    EXPECT_EQ(DshWebCredentials::secretFromYAML(section(good)), countingSecret());
    // Around it: comments, other blocks, other keys of the section, CR LF breaks.
    EXPECT_EQ(DshWebCredentials::secretFromYAML("# dsh\r\nother:\r\n  secret: x\r\nclient-connection/browser-session:\r\n"
                                                "  kind: hmac\r\n  payload:\r\n    note: n\r\n    " +
                                                good + "\r\n"),
              countingSecret());
    // The section may itself be indented; quoted keys and values work.
    EXPECT_EQ(DshWebCredentials::secretFromYAML("  client-connection/browser-session:\n    'payload':\n      \"secret\": \"" +
                                                std::string(countingText) + "\"\n"),
              countingSecret());
    // Line breaks beyond LF: U+2028 and VT.
    EXPECT_EQ(DshWebCredentials::secretFromYAML("client-connection/browser-session:\u2028  payload:\v    " + good),
              countingSecret());
    // A sibling at the payload's indentation ends the block; a later "payload:" opens it again.
    EXPECT_EQ(DshWebCredentials::secretFromYAML("client-connection/browser-session:\n  payload:\n  other: 1\n"
                                                "  payload:\n    " +
                                                good + "\n"),
              countingSecret());
}

TEST(DshWebCredentials, StructureThatDoesNotOpenTheBlockGivesNothing) {
    const std::string good = "secret: " + std::string(countingText);
    const std::vector<std::string> cases = {
        "client-connection/browser-session: x\n  payload:\n    " + good,  // section line with a value
        "client-connection/browser-session:\n  payload: y\n    " + good,  // payload line with a value
        "client-connection/browser-session:\n  payload:\n  " + good,      // secret beside payload, not in it
        "client-connection/browser-session:\npayload:\n  " + good,        // payload left of the section
        "client-connection/browser-session:\n\tpayload:\n\t\t" + good,    // tabs are no indentation
        "client-connection/browser-session:\n  payload:\n",               // no secret at all
        "",
    };
    for (const auto& text : cases) EXPECT_EQ(DshWebCredentials::secretFromYAML(text), std::nullopt) << text;
}

TEST(DshWebCredentials, OnlyTheFirstSecretCountsAndItMustBeStrict) {
    const std::vector<std::string> bad = {
        std::string(countingText) + " # the key",        // a comment is part of the value
        std::string(countingText) + "=",                 // padding
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+",   // standard alphabet
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9",   // non-zero trailing bits
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg",    // 31 bytes
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",  // 33 bytes
    };
    for (const auto& value : bad) {
        EXPECT_EQ(DshWebCredentials::secretFromYAML(section("secret: " + value)), std::nullopt) << value;
        // A good one after a bad one is not looked for.
        EXPECT_EQ(DshWebCredentials::secretFromYAML(section("secret: " + value) + "    secret: " + std::string(countingText)),
                  std::nullopt);
    }
    EXPECT_EQ(DshWebCredentials::decodeBase64URL("A"), std::nullopt);
    EXPECT_EQ(DshWebCredentials::decodeBase64URL(""), std::nullopt);
    EXPECT_EQ(DshWebCredentials::decodeBase64URL("AQ"), (Bytes{1}));
}

TEST(DshWebCredentials, KeyValueLines) {
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(DshWebCredentials::parseKeyValue("a: b"), (Pair{"a", "b"}));
    EXPECT_EQ(DshWebCredentials::parseKeyValue("a:"), (Pair{"a", ""}));
    EXPECT_EQ(DshWebCredentials::parseKeyValue("a : 'b c' "), (Pair{"a", "b c"}));
    EXPECT_EQ(DshWebCredentials::parseKeyValue("\"a:b\": c"), (Pair{"a:b", "c"}));
    EXPECT_EQ(DshWebCredentials::parseKeyValue("a: \"b'"), (Pair{"a", "\"b'"}));
    EXPECT_EQ(DshWebCredentials::parseKeyValue("\"a\" : b"), std::nullopt) << "nothing between quote and colon";
    EXPECT_EQ(DshWebCredentials::parseKeyValue("\"a: b"), std::nullopt);
    EXPECT_EQ(DshWebCredentials::parseKeyValue("no colon"), std::nullopt);
}

TEST(DshWebCredentials, LoadsFromTheHomeFolderAndAMissingFileIsNothing) {
    testsupport::TempFolder home;
    EXPECT_EQ(DshWebCredentials::loadSecret(home.str()), std::nullopt);
    std::ofstream(home / ".credentials.yaml") << section("secret: " + std::string(countingText));
    EXPECT_EQ(DshWebCredentials::loadSecret(home.str()), countingSecret());
}

TEST(DshWebCookie, MatchesTheHostsFormatByteForByte) {
    // Expected values computed independently (Python's hashlib/hmac) for this secret and time.
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000005123));
    EXPECT_EQ(DshWebCookie::make(countingSecret(), "127.0.0.1:8080", now),
              "dsh-auth-tnj6d93kQvawui-joPSvI431eQZmv7JBRAXy78AcksY="
              "v1.eyJ2ZXJzaW9uIjoxLCJhdXRob3JpdHkiOiIxMjcuMC4wLjE6ODA4MCIsImlzc3VlZEF0IjoxNzAwMDAwMDAwMTIzLCJleHBpcmVzQXQi"
              "OjE3MDAwMDM2MDAxMjN9.CY85oKpIhkWWBFLddVB1ZVm-mJBlJq9x1o53zX7nzQ4");
    // One second later: the same name, another value.
    const std::string later = DshWebCookie::make(countingSecret(), "127.0.0.1:8080", now + std::chrono::seconds(1));
    EXPECT_TRUE(later.starts_with("dsh-auth-tnj6d93kQvawui-joPSvI431eQZmv7JBRAXy78AcksY=v1."));
    EXPECT_NE(later, DshWebCookie::make(countingSecret(), "127.0.0.1:8080", now));
    EXPECT_NE(DshWebCookie::name("127.0.0.1:8081"), DshWebCookie::name("127.0.0.1:8080"));
    // Microseconds are cut toward zero: the same cookie within one millisecond.
    EXPECT_EQ(DshWebCookie::make(countingSecret(), "127.0.0.1:8080", now + std::chrono::microseconds(999)),
              DshWebCookie::make(countingSecret(), "127.0.0.1:8080", now));
}

}  // namespace
}  // namespace wendro
