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

TEST_F(AgentToolsInjectionTest, EnvironmentMCPConfigAndCodexOverrides) {
    AgentToolsInjection inj{{"/opt/w/wendro", "http://127.0.0.1:4321"}, "T\"k"};
    EXPECT_EQ(inj.environment(), (std::map<std::string, std::string>{{"WENDRO_CLI", "/opt/w/wendro"},
                                                                     {"WENDRO_TASK_TOKEN", "T\"k"},
                                                                     {"WENDRO_TOOLS_URL", "http://127.0.0.1:4321"}}));
    EXPECT_EQ(inj.claudeMCPConfig(),
              R"({"mcpServers":{"wendro":{"args":["mcp"],"command":"/opt/w/wendro","env":{"WENDRO_CLI":"/opt/w/wendro",)"
              R"("WENDRO_TASK_TOKEN":"T\"k","WENDRO_TOOLS_URL":"http://127.0.0.1:4321"}}}})");

    const JSONValue overrides = inj.codexConfigOverrides();
    ASSERT_TRUE(overrides.objectValue());
    EXPECT_EQ(overrides.objectValue()->size(), 8u);
    EXPECT_EQ(*overrides["mcp_servers.wendro.command"]->stringValue(), "/opt/w/wendro");
    EXPECT_EQ(*overrides["mcp_servers.wendro.args"], JSONValue::array({"mcp"}));
    for (auto key : {"WENDRO_CLI", "WENDRO_TASK_TOKEN", "WENDRO_TOOLS_URL"}) {
        const std::string value = inj.environment().at(key);
        EXPECT_EQ(*overrides[std::string("mcp_servers.wendro.env.") + key]->stringValue(), value);
        EXPECT_EQ(*overrides[std::string("shell_environment_policy.set.") + key]->stringValue(), value);
    }

    auto args = inj.claudeArguments("/run/x.json");
    EXPECT_EQ(args, (std::vector<std::string>{"--append-system-prompt", inj.instructions(), "--mcp-config", "/run/x.json",
                                              "--allowedTools", "mcp__wendro"}));
    EXPECT_EQ(inj.cliInstructions(), AgentToolsInstructions::text("/opt/w/wendro", false));
}

TEST_F(AgentToolsInjectionTest, ClaudeGetsTheTokenOnlyThroughPrivateFilesAndItsEnvironment) {
    TaskContextRegistry reg;
    auto inj = AgentToolsInjection::prepare(config, reg, std::nullopt);
    ASSERT_TRUE(inj);
    const std::string runtime = dir / "run/wendro/mcp";
    std::string configPath;
    {
        auto file = ClaudeMCPConfigFile::create(*inj, runtime);
        configPath = file.path();
        struct stat st {};
        ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(test::readFile(configPath), inj->claudeMCPConfig());

        SpawnOptions o;
        o.executable = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-claude";
        o.arguments = inj->claudeArguments(configPath);
        auto env = PlatformProcess::currentEnvironment();
        for (auto& [k, v] : inj->environment()) env[k] = v;
        env["FAKE_CLAUDE_RECORD"] = dir / "claude-record.json";
        env["FAKE_TOOL_RECORD"] = dir / "tool-record.txt";
        env.erase("WENDRO_TASK_TOKEN_UNUSED");
        o.environment = env;
        auto run = testsupport::runCaptured(o);
        ASSERT_TRUE(run.exit.success()) << run.err;

        auto record = nlohmann::json::parse(test::readFile(dir / "claude-record.json"));
        for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find(inj->token), std::string::npos);
        EXPECT_EQ(record["argv"].size(), 6u);
        EXPECT_EQ(record["env"]["WENDRO_TASK_TOKEN"], inj->token);

        const std::string tool = test::readFile(dir / "tool-record.txt");
        EXPECT_TRUE(tool.starts_with("args: mcp\n")) << tool;
        EXPECT_NE(tool.find("\nWENDRO_TASK_TOKEN=" + inj->token + "\n"), std::string::npos);
        EXPECT_NE(tool.find("\nWENDRO_CLI=" + config.cliPath + "\n"), std::string::npos);
        EXPECT_NE(tool.find("\nFAKE_MCP_SERVER_NAME=wendro\n"), std::string::npos);

        // No file that holds the token may be readable by anyone else.
        for (const auto& entry : fs::recursive_directory_iterator(dir.str())) {
            if (!entry.is_regular_file()) continue;
            if (test::readFile(entry.path()).find(inj->token) == std::string::npos) continue;
            struct stat fst {};
            ::stat(entry.path().c_str(), &fst);
            EXPECT_EQ(fst.st_mode & 0077, 0u) << entry.path();
        }
    }
    EXPECT_FALSE(fs::exists(configPath));  // gone with its owner
}

TEST_F(AgentToolsInjectionTest, RefusesRuntimeFoldersThatAreNotPrivate) {
    AgentToolsInjection inj{config, "tok"};
    // Too open but ours: made private.
    fs::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    auto file = ClaudeMCPConfigFile::create(inj, dir / "open");
    struct stat st {};
    ::stat((dir / "open").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link in place of the folder is not followed.
    fs::create_directory_symlink(dir / "open", dir / "link");
    EXPECT_THROW(ClaudeMCPConfigFile::create(inj, dir / "link"), std::system_error);
    if (::geteuid() == 0) {
        fs::create_directories(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_THROW(ClaudeMCPConfigFile::create(inj, dir / "theirs"), std::system_error);
    }
    EXPECT_TRUE(ClaudeMCPConfigFile::defaultDirectory().ends_with("/mcp"));
}

}  // namespace
}  // namespace wendro
