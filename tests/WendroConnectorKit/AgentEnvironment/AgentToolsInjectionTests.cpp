#include "WendroConnectorKit/AgentEnvironment/AgentToolsInjection.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/PlatformTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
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

// The texts of a host with previews (macOS) and of this one (Linux) come from one function and
// the host's identity.
TEST(AgentToolsInstructions, VariantsFollowTheHostsIdentityAndAreExactAroundThePath) {
    const std::string path = "/opt/my `odd` tools/wendro";
    const AgentToolOffer linux = AgentToolOffer::of(HostIdentity::linux());
    const AgentToolOffer macOS = AgentToolOffer::of(HostIdentity::macOS());
    EXPECT_EQ(linux, (AgentToolOffer{.previews = false, .compressesVideos = false}));
    EXPECT_EQ(macOS, (AgentToolOffer{.previews = true, .compressesVideos = true}));
    EXPECT_EQ(AgentToolOffer::thisHost(), linux);

    const std::string lead =
        "This task was sent from the user's phone through Wendro. The user is not at this computer: they cannot see its "
        "screen or open localhost URLs. When you build or change something visual, share it";
    EXPECT_EQ(AgentToolsInstructions::text(path, true, macOS),
              lead + " with the `wendro` tools (MCP server `wendro`, or the CLI at `" + path +
                  "`):\n- `share_preview` with a `port` for a running dev server, or a `directory` for static files "
                  "(serves `index.html`). In this environment background processes may be killed when your turn ends, "
                  "so to run a dev server pass its `command` (and `cwd`) and Wendro will keep it running.\n- "
                  "`share_file` for screenshots, images, videos or other files; `share_link` for public URLs. Videos "
                  "are compressed automatically.\nPrefer relative URLs or the dev server's proxy over hard-coded "
                  "`http://localhost:…` API URLs so the page works through the preview tunnel. Keep your final answer "
                  "short; the user reads it on a phone.");
    EXPECT_EQ(AgentToolsInstructions::text(path, false, macOS),
              lead + " by running the `wendro` CLI at `" + path +
                  "` from your shell (`--help` lists everything):\n- `preview --port <port>` for a running dev server, "
                  "or `preview --dir <dir>` for static files (serves `index.html`). Background processes may be killed "
                  "when your turn ends, so to run a dev server pass `--cmd \"<command>\"` (and `--cwd <dir>`) and "
                  "Wendro will keep it running.\n- `share <file>` for screenshots, images, videos or other files; "
                  "`link <url>` for public URLs. Videos are compressed automatically.\nPrefer relative URLs or the dev "
                  "server's proxy over hard-coded `http://localhost:…` API URLs so the page works through the preview "
                  "tunnel. Keep your final answer short; the user reads it on a phone.");

    const std::string mcp = AgentToolsInstructions::text(path, true, linux);
    const std::string cli = AgentToolsInstructions::text(path, false, linux);
    for (const auto& t : {mcp, cli}) {
        EXPECT_EQ(count(t, "\n"), 3u);
        EXPECT_TRUE(t.ends_with("the user reads it on a phone."));
        EXPECT_TRUE(t.starts_with(lead));
        // Only what this host can do: no previews, videos as they are.
        EXPECT_EQ(t.find("preview --"), std::string::npos);
        EXPECT_EQ(t.find("share_preview"), std::string::npos);
        EXPECT_EQ(t.find("compressed automatically"), std::string::npos);
        EXPECT_NE(t.find("cannot share web previews"), std::string::npos);
    }
    EXPECT_NE(mcp.find(" share it with the `wendro` tools (MCP server `wendro`, or the CLI at `" + path +
                       "`):\n"
                       "- `share_file` for screenshots"),
              std::string::npos);
    EXPECT_NE(cli.find(" share it by running the `wendro` CLI at `" + path +
                       "` from your shell (`--help` lists everything):\n- `share <file>`"),
              std::string::npos);
    EXPECT_NE(AgentToolsInstructions::text("", true, linux).find("CLI at ``):"), std::string::npos);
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
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(RandomID::make(16).size(), 22u);
    EXPECT_EQ(RandomID::make(0), "");
    const std::uint8_t bytes[] = {0xfb, 0xff, 0xfe};
    EXPECT_EQ(Base64URL::encode(ByteView(bytes, 3)), "-__-");
    EXPECT_EQ(Base64URL::encode(ByteView(bytes, 2)), "-_8");
}

class AgentToolsInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir / "wendro", "#!/bin/sh\numask 077\n{ echo \"args: $*\"; env; } > \"$FAKE_TOOL_RECORD\"\n", 0755);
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
    EXPECT_EQ(inj.cliInstructions(), AgentToolsInstructions::text("/opt/w/wendro", false, AgentToolOffer::thisHost()));
}

}  // namespace
}  // namespace wendro
