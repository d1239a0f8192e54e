#include "WendroConnectors/OpenClaw/OpenClawConfig.hpp"

#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectors/OpenClaw/OpenClawPaths.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace wendro {
namespace {

const std::string state = "/home/u/.openclaw";

OpenClawConfig read(std::string_view text, OpenClawConfig::Environment environment = {}) {
    return OpenClawConfig::fromText(text, state, environment);
}

TEST(OpenClawConfig, WithoutFileOrEnvironmentTheDefaultsApply) {
    OpenClawConfig config = read("");
    EXPECT_EQ(config, (OpenClawConfig{18789, std::nullopt, std::nullopt, "/home/u/.openclaw/workspace"}));
    EXPECT_EQ(config.gatewayURL(), "ws://127.0.0.1:18789");
    EXPECT_EQ(config.address(), "127.0.0.1:18789");
    EXPECT_EQ(read("not json at all").port, 18789);
    EXPECT_EQ(read("[1, 2]").port, 18789) << "a top level that is no object";
}

TEST(OpenClawConfig, ReadsTheRelaxedDialect) {
    const char* text =
        "{\n"
        "  gateway: {\n"
        "    port: 19123,\n"
        "    auth: { token: 'se\\'cret', },\n"
        "  },\n"
        "  /* block */ agents: { defaults: { workspace: \"/srv/claw\" } },\n"
        "} // the end";
    OpenClawConfig config = read(text);
    EXPECT_EQ(config.port, 19123);
    EXPECT_EQ(config.token, "se'cret");
    EXPECT_EQ(config.workspaceDirectory, "/srv/claw");
}

TEST(OpenClawConfig, PortsComeFromTheEnvironmentFirstThenTheFile) {
    struct Case {
        std::string file;
        std::optional<std::string> variable;
        int port;
    };
    const std::vector<Case> cases = {
        {R"({"gateway":{"port":19000}})", " 19001 ", 19001},    {R"({"gateway":{"port":19000}})", "0", 19000},
        {R"({"gateway":{"port":19000}})", "70000", 19000},      {R"({"gateway":{"port":19000}})", "abc", 19000},
        {R"({"gateway":{"port":19000}})", "+19004", 19004},     {R"({"gateway":{"port":"19002"}})", std::nullopt, 19002},
        {R"({"gateway":{"port":true}})", std::nullopt, 18789},  {R"({"gateway":{"port":19003.9}})", std::nullopt, 19003},
        {R"({"gateway":{"port":65536}})", std::nullopt, 18789}, {R"({"gateway":{"port":" 19005\n"}})", std::nullopt, 18789},
    };
    for (const auto& c : cases) {
        OpenClawConfig::Environment environment;
        if (c.variable) environment["OPENCLAW_GATEWAY_PORT"] = *c.variable;
        EXPECT_EQ(read(c.file, environment).port, c.port) << c.file << " / " << c.variable.value_or("-");
    }
}

TEST(OpenClawConfig, TokensResolveVariablesAndTheEnvironmentOnlyFillsIn) {
    struct Case {
        std::string token;
        OpenClawConfig::Environment environment;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"("${CLAW_TOKEN}")", {{"CLAW_TOKEN", "  abc \n"}}, "abc"},
        {R"("${CLAW_TOKEN}")", {{"OPENCLAW_GATEWAY_TOKEN", " env "}}, "env"},
        {R"("${CLAW_TOKEN}")", {{"CLAW_TOKEN", "  "}}, std::nullopt},
        {R"("   ")", {}, std::nullopt},
        {R"("x${CLAW_TOKEN}")", {{"CLAW_TOKEN", "abc"}}, "x${CLAW_TOKEN}"},
        {R"("${}")", {}, "${}"},
        {R"("file")", {{"OPENCLAW_GATEWAY_TOKEN", "env"}}, "file"},
        {R"(42)", {{"OPENCLAW_GATEWAY_TOKEN", "env"}}, "env"},
    };
    for (const auto& c : cases) {
        OpenClawConfig config = read(R"({"gateway":{"auth":{"token":)" + c.token + "}}}", c.environment);
        EXPECT_EQ(config.token, c.expected) << c.token;
    }
    OpenClawConfig password = read(R"({gateway:{auth:{password:"${P}"}}})", {{"P", "pw"}});
    EXPECT_EQ(password.password, "pw");
    EXPECT_EQ(read("", {{"OPENCLAW_GATEWAY_PASSWORD", " pass "}}).password, "pass");
}

TEST(OpenClawConfig, TheWorkspaceExpandsATilde) {
    const std::string home = PlatformPath::homeDirectory();
    EXPECT_EQ(read(R"({"agents":{"defaults":{"workspace":" ~/claw/work "}}})").workspaceDirectory, home + "/claw/work");
    EXPECT_EQ(read(R"({"agents":{"defaults":{"workspace":"~root/w"}}})").workspaceDirectory, "/root/w");
    EXPECT_EQ(read(R"({"agents":{"defaults":{"workspace":"${HOME}/w"}}})").workspaceDirectory, "${HOME}/w");
    EXPECT_EQ(read(R"({"agents":{"defaults":{"workspace":"  "}}})").workspaceDirectory, state + "/workspace");
    EXPECT_EQ(read(R"({"agents":{"defaults":"x"}})").workspaceDirectory, state + "/workspace");
}

TEST(OpenClawConfig, NormalisationRules) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {R"('it\'s "x" \n')", R"("it's \"x\" \n")"},
        {"[1, 2, ]", "[1, 2 ]"},
        {"{\"a\": 1, // note\n}", "{\"a\": 1 \n}"},
        {"{a: 1}", "{\"a\": 1}"},
        {"{$a_1 : true}", "{\"$a_1\" : true}"},
        {"[true, null]", "[true, null]"},
        {"{\"a\":1}\r\n// c\r\n", "{\"a\":1}\r\n\r\n"},
        {"/*/ x", ""},
        {"/* a */1", "1"},
        {"'open", "\"open\""},
        {"{ünï: 1}", "{\"ünï\": 1}"},
        {"{'a': 0x10}", "{\"a\": 0x10}"},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenClawConfig::normalizeLenientJSON(c.in), c.out) << c.in;
    EXPECT_EQ(read("{\r\n  // port\r\n  gateway: { port: 19010 },\r\n}").port, 19010);
}

TEST(OpenClawConfig, TheDescriptionNeverShowsSecrets) {
    OpenClawConfig config{18789, "secret-token", std::nullopt, "/w"};
    EXPECT_EQ(config.description(), "OpenClawConfig(port: 18789, token: <redacted>, password: nil, workspace: /w)");
}

TEST(OpenClawConfig, LoadReadsTheFileEachTime) {
    const testsupport::TempFolder folder("openclaw-config");
    OpenClawPaths paths(folder.str());
    EXPECT_EQ(OpenClawConfig::load(paths, {}).port, 18789);
    std::ofstream(folder / "openclaw.json") << "{gateway:{port:19555}}";
    EXPECT_EQ(OpenClawConfig::load(paths, {}).port, 19555);
    std::ofstream(folder / "openclaw.json") << "{gateway:{port:19556, auth:{token:'\xff'}}}";
    EXPECT_EQ(OpenClawConfig::load(paths, {}).port, 18789) << "text that is not UTF-8 counts as no file";
}

}  // namespace
}  // namespace wendro
