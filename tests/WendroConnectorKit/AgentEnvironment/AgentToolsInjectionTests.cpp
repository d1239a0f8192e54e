#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AgentToolsInstructions, VariantsAreExactAroundThePath) {
    const std::string path = "/opt/my `odd` tools/wendro";
    const std::string mcp = AgentToolsInstructions::text(path, true);
    const std::string cli = AgentToolsInstructions::text(path, false);
    for (const auto& t : {mcp, cli}) {
        EXPECT_EQ(count(t, "\n"), 3u);
        EXPECT_TRUE(t.ends_with("the user reads it on a phone."));
        EXPECT_TRUE(t.starts_with("This task was sent from the user's phone through Wendro. "));
        // Only what this host can do: no previews, videos as they are.
        EXPECT_EQ(t.find("preview --"), std::string::npos);
        EXPECT_EQ(t.find("share_preview"), std::string::npos);
        EXPECT_EQ(t.find("compressed automatically"), std::string::npos);
        EXPECT_NE(t.find("cannot share web previews"), std::string::npos);
    }
    EXPECT_NE(mcp.find(" share it with the `wendro` tools (MCP server `wendro`, or the CLI at `" + path + "`):\n"
                       "- `share_file` for screenshots"),
              std::string::npos);
    EXPECT_NE(cli.find(" share it by running the `wendro` CLI at `" + path +
                       "` from your shell (`--help` lists everything):\n- `share <file>`"),
              std::string::npos);
    EXPECT_NE(AgentToolsInstructions::text("", true).find("CLI at ``):"), std::string::npos);
}

TEST(TaskContextRegistry, IssueBindPruneAndRandomTokens) {
    std::vector<std::string> script = {"a", "a", "b", "b", "c"};
    std::size_t next = 0;
    TaskContextRegistry reg([&] { return script[next++]; });
    EXPECT_EQ(reg.issueToken(), "a");
    EXPECT_EQ(reg.issueToken(), "b");  // "a" again is drawn over
    EXPECT_FALSE(reg.bind("zzz", "claude:1"));
    EXPECT_FALSE(reg.bind("a", ""));
    EXPECT_EQ(reg.taskId("a"), std::nullopt);
    EXPECT_TRUE(reg.bind("a", "claude:1"));
    EXPECT_EQ(reg.existingToken("claude:1"), "a");
    EXPECT_EQ(reg.token("claude:1"), "a");
    // Bound again: the earlier task no longer resolves through it.
    EXPECT_TRUE(reg.bind("a", "claude:2"));
    EXPECT_EQ(reg.existingToken("claude:1"), std::nullopt);
    EXPECT_EQ(reg.taskId("a"), "claude:2");
    EXPECT_EQ(reg.token("codex:9"), "c");
    EXPECT_EQ(reg.taskId("c"), "codex:9");

    int n = 0;
    TaskContextRegistry many([&] { return "t" + std::to_string(n++); });
    many.token("first");  // t0, bound
    for (int i = 1; i < 1000; ++i) many.issueToken();
    EXPECT_EQ(many.tokenCount(), 1000u);
    EXPECT_EQ(many.existingToken("first"), "t0");
    many.issueToken();  // t1000 forgets t0
    EXPECT_EQ(many.tokenCount(), 1000u);
    EXPECT_EQ(many.existingToken("first"), std::nullopt);
    EXPECT_FALSE(many.bind("t0", "x"));

    const std::string token = RandomID::make(32);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(RandomID::make(16).size(), 22u);
    EXPECT_EQ(RandomID::make(0), "");
    const std::uint8_t bytes[] = {0xfb, 0xff, 0xfe};
    EXPECT_EQ(Base64URL::encode(ByteView(bytes, 3)), "-__-");
    EXPECT_EQ(Base64URL::encode(ByteView(bytes, 2)), "-_8");
}

class AgentToolsInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir / "wendro", "#!/bin/sh\numask 077\n{ echo \"args: $*\"; env; } > \"$FAKE_TOOL_RECORD\"\n",
                        0755);
        test::writeFile(dir / "plain", "", 0644);
        config = {dir / "wendro", "http://127.0.0.1:4321"};
    }
    testsupport::TempFolder dir;
    AgentToolsConfiguration config;
};

TEST_F(AgentToolsInjectionTest, PrepareNeedsAUsableConfigurationAndReusesBoundTokens) {
    int issued = 0;
    TaskContextRegistry reg([&] { return "tok" + std::to_string(issued++); });
    const AgentToolsConfiguration unusable[] = {
        {config.cliPath, ""}, {"", config.toolsURL}, {dir / "plain", config.toolsURL}, {dir / "gone", config.toolsURL}};
    EXPECT_EQ(AgentToolsInjection::prepare(std::nullopt, reg, std::nullopt), std::nullopt);
    for (const auto& c : unusable) EXPECT_EQ(AgentToolsInjection::prepare(c, reg, "claude:1"), std::nullopt);
    EXPECT_EQ(issued, 0);

    auto a = AgentToolsInjection::prepare(config, reg, std::nullopt);
    auto b = AgentToolsInjection::prepare(config, reg, std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->token, b->token);
    EXPECT_EQ(reg.taskId(a->token), std::nullopt);  // left for the connector to bind
    reg.bind(a->token, "claude:1");
    EXPECT_EQ(AgentToolsInjection::prepare(config, reg, "claude:1")->token, a->token);
    auto fresh = AgentToolsInjection::prepare(config, reg, "claude:never");
    EXPECT_EQ(fresh->token, "tok2");
    EXPECT_EQ(reg.taskId("tok2"), std::nullopt);
}

TEST_F(AgentToolsInjectionTest, EnvironmentAndInstructions) {
    AgentToolsInjection inj{{"/opt/w/wendro", "http://127.0.0.1:4321"}, "T\"k"};
    EXPECT_EQ(inj.environment(), (std::map<std::string, std::string>{{"WENDRO_CLI", "/opt/w/wendro"},
                                                                     {"WENDRO_TASK_TOKEN", "T\"k"},
                                                                     {"WENDRO_TOOLS_URL", "http://127.0.0.1:4321"}}));
    EXPECT_EQ(inj.cliInstructions(), AgentToolsInstructions::text("/opt/w/wendro", false));
}

}  // namespace
}  // namespace wendro
