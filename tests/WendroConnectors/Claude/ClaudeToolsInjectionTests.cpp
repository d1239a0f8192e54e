// Claude Code reaches the host's tool service through its arguments and a private MCP
// configuration file that holds the task's token.
#include "WendroConnectors/Claude/ClaudeToolsInjection.hpp"

#include "WendroConnectorKit/AgentEnvironment/AgentToolsInstructions.hpp"
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"

#include "Support/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace wendro {
namespace {

namespace fs = std::filesystem;
using claudetest::readFile;

class ClaudeToolsInjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeScript(dir / "wendro", "umask 077\n{ echo \"args: $*\"; env; } > \"$FAKE_TOOL_RECORD\"");
        config = {dir / "wendro", "http://127.0.0.1:4321"};
    }
    testsupport::TempFolder dir;
    AgentToolsConfiguration config;
};

TEST_F(ClaudeToolsInjectionTest, MCPConfigAndArguments) {
    AgentToolsInjection inj{{"/opt/w/wendro", "http://127.0.0.1:4321"}, "T\"k"};
    EXPECT_EQ(claudeMCPConfig(inj),
              R"({"mcpServers":{"wendro":{"args":["mcp"],"command":"/opt/w/wendro","env":{"WENDRO_CLI":"/opt/w/wendro",)"
              R"("WENDRO_TASK_TOKEN":"T\"k","WENDRO_TOOLS_URL":"http://127.0.0.1:4321"}}}})");
    auto args = claudeArguments(inj, "/run/x.json");
    EXPECT_EQ(args, (std::vector<std::string>{"--append-system-prompt", inj.instructions(), "--mcp-config", "/run/x.json",
                                              "--allowedTools", "mcp__wendro"}));
}

TEST_F(ClaudeToolsInjectionTest, ClaudeGetsTheTokenOnlyThroughPrivateFilesAndItsEnvironment) {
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
        EXPECT_EQ(readFile(configPath), claudeMCPConfig(*inj));

        SpawnOptions o;
        o.executable = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-claude";
        o.arguments = claudeArguments(*inj, configPath);
        auto env = PlatformProcess::currentEnvironment();
        for (auto& [k, v] : inj->environment()) env[k] = v;
        env["FAKE_CLAUDE_RECORD"] = dir / "claude-record.json";
        env["FAKE_TOOL_RECORD"] = dir / "tool-record.txt";
        env.erase("WENDRO_TASK_TOKEN_UNUSED");
        o.environment = env;
        auto run = testsupport::runCaptured(o);
        ASSERT_TRUE(run.exit.success()) << run.err;

        auto record = nlohmann::json::parse(readFile(dir / "claude-record.json"));
        for (const auto& arg : record["argv"]) EXPECT_EQ(arg.get<std::string>().find(inj->token), std::string::npos);
        EXPECT_EQ(record["argv"].size(), 6u);
        EXPECT_EQ(record["env"]["WENDRO_TASK_TOKEN"], inj->token);

        const std::string tool = readFile(dir / "tool-record.txt");
        EXPECT_TRUE(tool.starts_with("args: mcp\n")) << tool;
        EXPECT_NE(tool.find("\nWENDRO_TASK_TOKEN=" + inj->token + "\n"), std::string::npos);
        EXPECT_NE(tool.find("\nWENDRO_CLI=" + config.cliPath + "\n"), std::string::npos);
        EXPECT_NE(tool.find("\nFAKE_MCP_SERVER_NAME=wendro\n"), std::string::npos);

        // No file that holds the token may be readable by anyone else.
        for (const auto& entry : fs::recursive_directory_iterator(dir.str())) {
            if (!entry.is_regular_file()) continue;
            if (readFile(entry.path()).find(inj->token) == std::string::npos) continue;
            struct stat fst {};
            ::stat(entry.path().c_str(), &fst);
            EXPECT_EQ(fst.st_mode & 0077, 0u) << entry.path();
        }
    }
    EXPECT_FALSE(fs::exists(configPath));  // gone with its owner
}

TEST_F(ClaudeToolsInjectionTest, RefusesRuntimeFoldersThatAreNotPrivate) {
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
        // Another user's folder above ours, planted under a shared sticky folder: nothing is made in it.
        fs::create_directories(dir / "tmp/wendro-0");
        ::chmod((dir / "tmp").c_str(), 01777);
        ASSERT_EQ(::chown((dir / "tmp/wendro-0").c_str(), 65534, 65534), 0);
        ::chmod((dir / "tmp/wendro-0").c_str(), 0777);
        EXPECT_THROW(ClaudeMCPConfigFile::create(inj, dir / "tmp/wendro-0/mcp"), std::system_error);
        EXPECT_FALSE(fs::exists(dir / "tmp/wendro-0/mcp"));
    }
}

}  // namespace
}  // namespace wendro
