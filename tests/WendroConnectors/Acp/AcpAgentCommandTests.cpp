// `wendro agent list` and `wendro agent check` against the ACP SDK's example agent and manifests
// in a temporary folder; the exact lines.
#include "WendroConnectors/Acp/AcpAgentCommand.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace wendro;

namespace {

using Lines = std::vector<std::string>;

std::string exampleAgent() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) +
                             "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    if (!std::filesystem::exists(path))
        throw std::runtime_error("the ACP SDK example agent is missing: run scripts/setup --test");
    return path;
}

class AcpAgentCommandTest : public ::testing::Test {
protected:
    AcpAgentCommandTest() {
        std::filesystem::create_directories(agents);
        std::filesystem::create_directories(scratchParent);
        ::setenv("TMPDIR", scratchParent.c_str(), 1);  // the checks' scratch folders go here
    }
    ~AcpAgentCommandTest() override { ::unsetenv("TMPDIR"); }

    void manifest(const std::string& id, const std::string& json) { testsupport::writeFile(agents / (id + ".json"), json); }
    void example(const std::string& id = "example", const std::string& name = "Example agent") {
        manifest(id, R"({"id":")" + id + R"(","name":")" + name + R"(","command":"/usr/bin/node","args":[")" + exampleAgent() +
                         R"("]})");
    }
    AcpAgentCommand::Context context() {
        auto c = AcpAgentCommand::Context::standard(systemClock());
        c.home = home.str();
        c.discover = [this] { return AcpDiscovery::discover(agents, {}, [](const std::string&) { return std::nullopt; }); };
        c.enabledOverrides = [this] { return overrides; };
        c.output = [this](const std::string& line) { out.push_back(line); };
        c.error = [this](const std::string& line) { err.push_back(line); };
        return c;
    }
    int run(Lines arguments) { return AcpAgentCommand::runBlocking(arguments, context()); }
    bool scratchLeft() const { return !std::filesystem::is_empty(scratchParent); }

    testsupport::TempFolder home{"wendro-agent-command"};
    std::filesystem::path agents = home.path() / ".wendro/agents";
    std::filesystem::path scratchParent = home.path() / "tmp";
    std::map<std::string, bool> overrides;
    Lines out, err;
};

std::string usageError(const std::string& wrong) { return wrong + "\n用法：wendro agent list | check <id> [--prompt 文字]"; }

TEST_F(AcpAgentCommandTest, UsageErrorsAndTheArgumentsOfACheck) {
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(run({"lsit"}), 2);
    EXPECT_EQ(run({"check"}), 2);
    EXPECT_EQ(run({"list", "extra", "words"}), 2);
    EXPECT_EQ(err,
              (Lines{usageError("wendro agent 后面要写 list 或 check <id>"), usageError("wendro agent 没有 lsit 这个子命令"),
                     usageError("wendro agent check 后面要写 agent 的 id"), usageError("wendro agent list 不接受参数 extra")}));
    err.clear();
    EXPECT_EQ(run({"check", "x", "--prompt"}), 2);
    EXPECT_EQ(run({"check", "--prompt", "hi"}), 2);
    EXPECT_EQ(err, (Lines{usageError("--prompt 后面要跟一句话"),
                          usageError("没有发现 id 为 --prompt 的 agent（先跑 wendro agent list 看看）")}));
    EXPECT_TRUE(out.empty());
}

// The agents with connectors of their own are not ACP agents; the check says where to look.
TEST_F(AcpAgentCommandTest, BuiltInAgentsPointToTheStatus) {
    for (const std::string id : {"claude", "codex", "pi", "hermes", "openclaw", "dsh"}) {
        err.clear();
        EXPECT_EQ(run({"check", id}), 2);
        EXPECT_EQ(err,
                  (Lines{usageError(
                      id + " 是内置 agent，不走 ACP，agent check 查不了它：用 wendro status 或 wendro agents 看它的状态")}));
    }
    EXPECT_FALSE(scratchLeft());
}

TEST_F(AcpAgentCommandTest, TheListShowsAgentsSwitchesLaunchCommandsAndRejectedManifests) {
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(out, (Lines{"没有发现 ACP agent。清单放在 " + agents.string() + "/<id>.json"}));
    out.clear();

    example();
    manifest("rev", R"({"id":"rev","name":"Rev","args":["x"]})");
    manifest("broken", "{");
    overrides = {{"rev", false}, {"nobody", true}};
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(out, (Lines{
                       "example\tExample agent\t清单\t已启用\t/usr/bin/node " + exampleAgent(),
                       "rev\tRev\t清单\t已停用\t（没有启动命令，只能经反向扩展接入）",
                       "✗ " + (agents / "broken.json").string() + "：不是合法的清单 JSON（至少要有 id 和 name）",
                   }));
    EXPECT_TRUE(err.empty());
}

TEST_F(AcpAgentCommandTest, ACheckRunsTheHandshakeAndWithAPromptOneTurn) {
    example();
    EXPECT_EQ(run({"check", "example"}), 0) << ::testing::PrintToString(err);
    EXPECT_EQ(out, (Lines{"ACP 协议版本：1", "loadSession：否", "图片：否", "session/list：否", "登录方式：0 种"}));
    EXPECT_FALSE(scratchLeft());

    out.clear();
    EXPECT_EQ(run({"check", "example", "--prompt", "hello"}), 0) << ::testing::PrintToString(err);
    ASSERT_GE(out.size(), 9u) << ::testing::PrintToString(out);
    // Each wait of the turn is announced before it begins.
    EXPECT_EQ(out[5], "正在新建会话…");
    EXPECT_TRUE(out[6].starts_with("会话：")) << out[6];
    EXPECT_EQ(out[7], "已发出提示，等 Example agent 回应…");
    EXPECT_NE(std::find(out.begin(), out.end(), "（agent 请求审批；check 模式一律回 cancelled）"), out.end())
        << ::testing::PrintToString(out);
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("工具："); }));
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) { return l.starts_with("agent："); }));
    EXPECT_TRUE(out.back().starts_with("结束原因：")) << out.back();
    EXPECT_FALSE(scratchLeft());
}

TEST_F(AcpAgentCommandTest, AgentsThatCannotBeCheckedSayWhy) {
    manifest("rev", R"({"id":"rev","name":"Rev"})");
    manifest("quits", R"({"id":"quits","name":"Quits","command":"/bin/sh","args":["-c","exit 3"]})");
    EXPECT_EQ(run({"check", "rev"}), 1);
    EXPECT_EQ(run({"check", "quits"}), 1);
    EXPECT_EQ(err, (Lines{"Rev 没有启动命令：只能由 agent 自己经反向扩展连 " + home.str() + "/.wendro/run/acp.sock",
                          "失败：agent 进程退出了（退出码 3）"}));
    EXPECT_FALSE(scratchLeft());
}

}  // namespace
