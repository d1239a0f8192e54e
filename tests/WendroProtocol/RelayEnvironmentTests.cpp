#include "WendroProtocol/RelayEnvironment.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

using Kind = RelayEnvironment::Kind;

TEST(RelayEnvironment, ParseRelayURL) {
    const std::string production(RelayEndpoint::production);
    const std::string test(RelayEndpoint::test);
    struct Case {
        std::string text;
        std::optional<Kind> kind;
    };
    const Case cases[] = {
        {production, Kind::production},
        {"  " + production + "\n", Kind::production},
        {"\u3000" + production + "\u2028", Kind::production},
        {"https://RELAY.WENDRO.APP", Kind::production},
        {production + ":443", Kind::production},
        {production + ":80", Kind::custom},
        {production + ":8443", Kind::custom},
        {production + "/some/path?q=1", Kind::production},
        {test + "/v1", Kind::test},
        {"HTTPS://relay.example.org:9000/base", Kind::custom},
        {"http://127.0.0.1:8787", Kind::custom},
        {"http://127.9.8.7", Kind::custom},
        {"http://localhost:9000/x", Kind::custom},
        {"http://[::1]:9000", Kind::custom},
        // Plain http to anything but loopback would carry the bearer token in clear.
        {"http://relay.example.org", std::nullopt},
        {"http://" + std::string(RelayEndpoint::production.substr(8)), std::nullopt},
        {"http://10.0.0.1:80", std::nullopt},
        {"http://128.0.0.1", std::nullopt},
        {"http://[::2]", std::nullopt},
        {"ws://relay.example.org", std::nullopt},
        {"wss://relay.example.org", std::nullopt},
        {"ftp://relay.example.org", std::nullopt},
        {"relay.example.org", std::nullopt},
        // A user or password would be shown, logged and kept in the settings.
        {"https://user@relay.example.org", std::nullopt},
        {"https://user:secret@relay.example.org", std::nullopt},
        {"https:", std::nullopt},
        {"https://", std::nullopt},
        {"https://:443", std::nullopt},
        {"https://relay.example.org:99999", std::nullopt},
        {"https://relay example.org", std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = RelayEnvironment::parseRelayURL(c.text);
        if (!c.kind) {
            EXPECT_FALSE(env) << c.text;
            continue;
        }
        ASSERT_TRUE(env) << c.text;
        EXPECT_EQ(env->kind(), *c.kind) << c.text;
    }
    auto custom = RelayEnvironment::parseRelayURL("  https://relay.example.org:9000/base?x=1 ");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->baseURL().text, "https://relay.example.org:9000/base?x=1");
    EXPECT_EQ(custom->baseURL().port, 9000);
    EXPECT_EQ(custom->baseURL().path, "/base");
}

TEST(RelayEnvironment, RecognitionAndEquality) {
    auto url = [](std::string_view text) { return *URL::parse(text); };
    EXPECT_EQ(RelayEnvironment(url("http://relay.wendro.app")).kind(), Kind::production);
    EXPECT_EQ(RelayEnvironment(url("http://relay.wendro.app:80")).kind(), Kind::production);
    EXPECT_EQ(RelayEnvironment(url("https://relay.wendro.app:80")).kind(), Kind::custom);
    EXPECT_EQ(RelayEnvironment(url("mailto:someone")).kind(), Kind::custom);
    EXPECT_EQ(RelayEnvironment(url("https://relay.wendro.app/x")), RelayEnvironment::production());
    EXPECT_EQ(RelayEnvironment::production().baseURL().text, RelayEndpoint::production);
    EXPECT_EQ(RelayEnvironment::test().baseURL().text, RelayEndpoint::test);

    auto a = RelayEnvironment::custom(url("https://r.example.org"));
    EXPECT_EQ(a, RelayEnvironment::custom(url("https://r.example.org")));
    EXPECT_NE(a, RelayEnvironment::custom(url("https://r.example.org/")));
    EXPECT_NE(RelayEnvironment::production(), RelayEnvironment::custom(url(RelayEndpoint::production)));
    EXPECT_NE(RelayEnvironment::production(), RelayEnvironment::test());
}

}  // namespace
}  // namespace wendro
