// The agent tool command line and `wendro mcp` on the main road: real MCP clients that no one
// here wrote (the SDK's client, the inspector's command line) and the real `wendro` tool
// commands drive the real daemon's tool server with a phone task's own token; the real claude of
// a phone task loads `wendro mcp` from its MCP configuration and shares a file through it.
#include "WendroTools/CLICommand.hpp"
#include "WendroHostKit/Daemon/ToolTaskRoad.hpp"

#include "Support/ProcessTable.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

struct ToolCommandsMainRoad : ToolTaskRoad {
    testsupport::CapturedRun runIn(const std::string& executable, std::vector<std::string> arguments,
                                   std::map<std::string, std::string> environment) {
        SpawnOptions run;
        run.executable = executable;
        run.arguments = std::move(arguments);
        run.environment = std::move(environment);
        run.workingDirectory = project;
        return testsupport::runCaptured(run);
    }
    testsupport::CapturedRun wendro(std::vector<std::string> arguments, std::map<std::string, std::string> environment) {
        return runIn(WENDRO_EXECUTABLE, std::move(arguments), std::move(environment));
    }
    static std::string nodeModule(const std::string& path) {
        const std::string full = std::string(WENDRO_SOURCE_DIR) + "/tests/node_modules/" + path;
        if (!std::filesystem::exists(full)) throw std::runtime_error(full + " is missing: cd tests && npm ci");
        return full;
    }
    json sdkClient(const std::string& token, const json& calls) {
        auto done = runIn("/usr/bin/node",
                          {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/mcp/sdk-client.mjs",
                           json::array({WENDRO_EXECUTABLE, "mcp"}).dump(), calls.dump()},
                          toolEnvironment(token));
        EXPECT_TRUE(done.exit.success()) << done.err;
        return json::parse(done.out);
    }
    static std::string text(const json& result) { return result["content"][0]["text"]; }
};

TEST_F(ToolCommandsMainRoad, TheMCPSDKClientDrivesWendroMcpAgainstTheDaemon) {
    nodeModule("@modelcontextprotocol/sdk/package.json");
    auto [id, token] = taskWithToken("token.txt");
    json out = sdkClient(token, json::array({
                                    {{"name", "share_file"}, {"arguments", {{"path", "shot.png"}, {"title", "From MCP"}}}},
                                    {{"name", "share_link"}, {"arguments", {{"url", "https://example.com/pr/9"}}}},
                                    {{"name", "share_file"}, {"arguments", {{"path", "missing.png"}}}},
                                    {{"name", "list_shares"}, {"arguments", json::object()}},
                                }));
    EXPECT_EQ(out["server"], (json{{"name", "wendro"}, {"version", "1.0.5"}}));
    EXPECT_EQ(out["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_NE(out["instructions"].get<std::string>().find(std::string(" at ") + WENDRO_EXECUTABLE + " (see --help)."),
              std::string::npos);
    // This host shares no previews: no tool for them, and nothing points to one.
    std::vector<std::string> names;
    for (const auto& tool : out["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"share_file", "share_link", "stop_share", "list_shares"}));
    EXPECT_EQ(out["tools"].dump().find("preview"), std::string::npos) << out["tools"].dump();
    EXPECT_EQ(out["tools"].dump().find("compressed"), std::string::npos);
    EXPECT_EQ(out["instructions"].get<std::string>().find("share_preview"), std::string::npos);

    const json& calls = out["calls"];
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[0].contains("isError"));
    // A refusal is English like every other answer, the daemon's reason too.
    EXPECT_EQ(calls[2]["isError"], true);
    EXPECT_EQ(text(calls[2]), "Wendro refused share_file: File not found: " + project + "/missing.png");
    const std::string listed = text(calls[3]);
    EXPECT_TRUE(listed.starts_with("Shared from this task, newest first:\n- [")) << listed;

    // What the agent shared is on the phone's task, sealed.
    json task = daemon->waitPhoneTask(id, [](const json& t) { return t.contains("artifacts") && t["artifacts"].size() == 2; });
    std::string imageId, linkId;
    for (const auto& artifact : task["artifacts"]) (artifact["kind"] == "image" ? imageId : linkId) = artifact["id"];
    EXPECT_EQ(phoneArtifact(imageId), pngBytes(640, 480));
    // Each share's answer gives the id that stops it, with no list needed first.
    EXPECT_EQ(text(calls[0]), "Shared with the user's phone: \"From MCP\" (image, 64 bytes, expires in 10 minutes). Id: " +
                                  imageId + " (pass it to stop_share to stop sharing).");
    EXPECT_EQ(text(calls[1]), "Shared with the user's phone: \"example.com/pr/9\" (example.com). Id: " + linkId +
                                  " (pass it to stop_share to stop sharing).");
    EXPECT_NE(listed.find("\"From MCP\" (image, 64 bytes, expires in 10 minutes), id " + imageId), std::string::npos);

    // An id list_shares gave out is one the agent can stop sharing; one it never shared is refused as such.
    const json stops = sdkClient(token, json::array({{{"name", "stop_share"}, {"arguments", {{"id", imageId}}}},
                                                     {{"name", "stop_share"}, {"arguments", {{"id", "nosuch"}}}},
                                                     {{"name", "stop_share"}, {"arguments", {{"id", imageId}}}}}))["calls"];
    EXPECT_EQ(text(stops[0]), "Stopped sharing " + imageId + ".");
    EXPECT_FALSE(stops[0].contains("isError"));
    EXPECT_EQ(stops[1]["isError"], true);
    EXPECT_EQ(text(stops[1]), "Wendro refused stop_share: This task has no share with id nosuch.");
    EXPECT_EQ(stops[2]["isError"], true);
    EXPECT_EQ(text(stops[2]), "Wendro refused stop_share: This task has no share with id " + imageId + ".");
    daemon->waitPhoneTask(id, [](const json& t) { return t.contains("artifacts") && t["artifacts"].size() == 1; });

    // Outside a task every call says why it cannot work.
    auto outside = toolEnvironment(token);
    outside.erase("WENDRO_TASK_TOKEN");
    auto done = runIn(
        "/usr/bin/node",
        {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/mcp/sdk-client.mjs", json::array({WENDRO_EXECUTABLE, "mcp"}).dump(),
         json::array({{{"name", "list_shares"}, {"arguments", json::object()}}}).dump()},
        outside);
    ASSERT_TRUE(done.exit.success()) << done.err;
    json refused = json::parse(done.out)["calls"][0];
    EXPECT_EQ(refused["isError"], true);
    const std::string outsideTask =
        "wendro works only in a task that Wendro started from the phone (WENDRO_TOOLS_URL / WENDRO_TASK_TOKEN are missing).";
    EXPECT_EQ(text(refused), outsideTask);
    EXPECT_NE(done.err.find("wendro mcp: " + outsideTask + " Every tool call returns this error."), std::string::npos)
        << done.err;
}

TEST_F(ToolCommandsMainRoad, TheInspectorsCommandLineListsAndCallsTheTools) {
    const std::string inspector = nodeModule("@modelcontextprotocol/inspector/cli/build/cli.js");
    auto [id, token] = taskWithToken("token.txt");
    std::vector<std::string> base = {inspector, "--cli"};
    for (const auto& [key, value] : toolEnvironment(token)) base.insert(base.end(), {"-e", key + "=" + value});
    base.insert(base.end(), {WENDRO_EXECUTABLE, "mcp"});

    auto listArguments = base;
    listArguments.insert(listArguments.end(), {"--method", "tools/list"});
    auto listed = runIn("/usr/bin/node", listArguments, toolEnvironment(token));
    ASSERT_TRUE(listed.exit.success()) << listed.out << listed.err;
    std::vector<std::string> names;
    const json tools = json::parse(listed.out)["tools"];
    for (const auto& tool : tools) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"share_file", "share_link", "stop_share", "list_shares"}));

    auto callArguments = base;
    callArguments.insert(callArguments.end(), {"--method", "tools/call", "--tool-name", "share_link", "--tool-arg",
                                               "url=https://example.com/docs", "title=Docs"});
    auto called = runIn("/usr/bin/node", callArguments, toolEnvironment(token));
    ASSERT_TRUE(called.exit.success()) << called.out << called.err;
    EXPECT_TRUE(text(json::parse(called.out)).starts_with("Shared with the user's phone: \"Docs\" (example.com). Id: "))
        << called.out;
    daemon->waitPhoneTask(id, [](const json& t) { return t.contains("artifacts") && t["artifacts"].size() == 1; });
}

TEST_F(ToolCommandsMainRoad, TheToolCommandLineSharesListsAndStops) {
    auto [id, token] = taskWithToken("token.txt");
    const auto environment = toolEnvironment(token);
    auto shared = wendro({"share", "shot.png", "--title", "Screen"}, environment);
    EXPECT_EQ(shared.exit, (ProcessExit{true, 0})) << shared.err;
    const std::string sharedOut = shared.out;
    auto linked = wendro({"link", "https://example.com/a", "--json"}, environment);
    ASSERT_EQ(linked.exit, (ProcessExit{true, 0})) << linked.err;
    json link = json::parse(linked.out);
    EXPECT_EQ(link["kind"], "link");
    EXPECT_EQ(link["url"], "https://example.com/a");

    auto listed = wendro({"list", "--json"}, environment);
    ASSERT_EQ(listed.exit, (ProcessExit{true, 0}));
    ASSERT_EQ(json::parse(listed.out).size(), 2u);
    // The share said the id that stops it.
    std::string imageId;
    for (const auto& artifact : json::parse(listed.out))
        if (artifact["kind"] == "image") imageId = artifact["id"];
    EXPECT_EQ(sharedOut, "已分享到手机：Screen（图片，64 字节，10 分钟后过期）\nID：" + imageId + "（停止分享：wendro stop " +
                             imageId + "）\n");
    auto lines = wendro({"list"}, environment);
    EXPECT_NE(lines.out.find("[链接] example.com/a（example.com）  ID：" + link["id"].get<std::string>()), std::string::npos)
        << lines.out;

    auto stopped = wendro({"stop", link["id"]}, environment);
    EXPECT_EQ(stopped.exit, (ProcessExit{true, 0})) << stopped.err;
    EXPECT_EQ(stopped.out, "已停止分享：" + link["id"].get<std::string>() + "\n");
    daemon->waitPhoneTask(id, [](const json& t) { return t.contains("artifacts") && t["artifacts"].size() == 1; });
    auto unknown = wendro({"stop", "nosuch"}, environment);
    EXPECT_EQ(unknown.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(unknown.err, "wendro：这个任务没有 id 为 nosuch 的分享\n");

    auto refused = wendro({"share", "notes.txt/.."}, environment);
    EXPECT_EQ(refused.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(refused.err, "wendro：" + project + " 是目录，只能分享单个文件：请分享目录里的文件；网页请截图后分享截图\n");
    // This host shares no previews: what the agent is told points to what it can do instead.
    const std::string screenshot =
        "这台电脑不能分享网页预览：要给手机看页面，请截图，再用 share（MCP 工具 share_file）把截图发过去";
    auto local = wendro({"link", "http://localhost:3000"}, environment);
    EXPECT_EQ(local.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(local.err, "wendro：localhost 是这台电脑自己的地址，手机打不开。" + screenshot + "\n");
    auto preview = wendro({"preview", "--port", "5173"}, environment);
    EXPECT_EQ(preview.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(preview.err, "wendro：" + screenshot + "\n");
    auto help = wendro({"share", "--help"}, environment);
    EXPECT_EQ(help.exit, (ProcessExit{true, 0}));
    EXPECT_EQ(help.out, CLIRunner::usage(AgentToolOffer::thisHost()) + "\n");
    EXPECT_EQ(help.out.find("preview"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  wendro stop <ID>\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("压缩"), std::string::npos) << help.out;
    auto usage = wendro({"share"}, environment);
    EXPECT_EQ(usage.exit, (ProcessExit{true, 2}));
    EXPECT_EQ(usage.err, "wendro：缺少要分享的文件：wendro share <文件>\n用法：wendro share <文件> [--title 标题] [--json]\n");

    auto foreign = environment;
    foreign["WENDRO_TOOLS_URL"] = "http://192.168.1.5:80";
    auto elsewhere = wendro({"list"}, foreign);
    EXPECT_EQ(elsewhere.exit, (ProcessExit{true, 2}));
    EXPECT_EQ(elsewhere.err, "wendro：WENDRO_TOOLS_URL 不是有效的 http 地址：http://192.168.1.5:80\n");
    auto wrong = environment;
    wrong["WENDRO_TASK_TOKEN"] = "not-this-hosts";
    auto invalid = wendro({"list"}, wrong);
    EXPECT_EQ(invalid.exit, (ProcessExit{true, 1}));
    EXPECT_EQ(invalid.err, "wendro：任务 token 无效或已过期：只能在 Wendro 从手机下发的任务里使用\n");
}

TEST_F(ToolCommandsMainRoad, ClaudeInAPhoneTaskSharesThroughWendroMcp) {
    const std::string id = runTask("call-tool mcp__wendro__share_file " +
                                   json{{"path", project + "/shot.png"}, {"title", "By claude"}}.dump());
    json task = daemon->waitPhoneTask(id, [](const json& t) { return t.contains("artifacts") && !t["artifacts"].empty(); });
    ASSERT_EQ(task["artifacts"].size(), 1u);
    EXPECT_EQ(task["artifacts"][0]["title"], "By claude");
    EXPECT_EQ(phoneArtifact(task["artifacts"][0]["id"]), pngBytes(640, 480));
    // The tool's answer went back to the model, which wrote it as the task's last message.
    json done = daemon->waitPhoneTask(id, status("completed"));
    EXPECT_EQ(done["lastMessage"],
              "Done: Shared with the user's phone: \"By claude\" (image, 64 bytes, expires in 10 minutes). Id: " +
                  task["artifacts"][0]["id"].get<std::string>() + " (pass it to stop_share to stop sharing).");
}

// Without $XDG_RUNTIME_DIR and /run/user/<uid> (su, cron, some ssh setups), the per-user name in the
// shared temporary folder is anyone's to take first. Another user holds it here, with an `mcp`
// folder open to them: Claude's turns go on, with their MCP configuration in the daemon's own
// runtime folder, and nothing is made in what the other user planted.
TEST_F(ToolCommandsMainRoad, ClaudesMCPConfigurationLiesInTheDaemonsOwnRuntimeFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a folder of another user (uid 65534) needs root";
    const std::string uid = std::to_string(::geteuid());
    if (std::filesystem::exists("/run/user/" + uid))
        GTEST_SKIP() << "/run/user/" << uid << " exists here, and the daemon's runtime folder with it";
    ASSERT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
    const std::filesystem::path shared = daemon->root() / "tmp", planted = shared / ("wendro-" + uid);
    std::filesystem::create_directories(planted / "mcp");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const auto& folder : {planted, planted / "mcp"}) {
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    daemon->setEnvironment("XDG_RUNTIME_DIR", std::nullopt);
    daemon->setEnvironment("TMPDIR", shared.string());
    daemon->restartPaired();

    // A turn that waits for an approval: its claude is there to be read.
    json result = daemon->command(
        {{"kind", "startTask"},
         {"startTask",
          {{"source", "claude"}, {"projectPath", project}, {"prompt", "write-file " + project + "/held.txt held"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    json asking = daemon->waitPhoneTask(id, status("waitingApproval"));
    const std::string flag = "--mcp-config ";
    std::vector<std::string> configs;
    for (const auto& process : testsupport::processTable()) {
        const auto at = process.commandLine.find(flag);
        if (!testsupport::hasHome(process, daemon->home().string()) || at == std::string::npos) continue;
        const auto start = at + flag.size();
        configs.push_back(process.commandLine.substr(start, process.commandLine.find(' ', start) - start));
    }
    ASSERT_EQ(configs.size(), 1u) << daemon->log();
    EXPECT_TRUE(configs[0].starts_with((daemon->configFolder() / "run/mcp/").string())) << configs[0];
    result = daemon->command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon->waitPhoneTask(id, status("completed"));
    // Claude says the turn is done before its process ends, and the file goes with the process.
    EXPECT_TRUE(daemon->waitUntil([&] { return !std::filesystem::exists(configs[0]); })) << "gone with its turn";

    // Claude reads that configuration: it reaches the tool server through `wendro mcp`.
    const std::string sharing = runTask("call-tool mcp__wendro__share_file " +
                                        json{{"path", project + "/shot.png"}, {"title", "Planted around"}}.dump());
    json task = daemon->waitPhoneTask(sharing,
                                      [](const json& t) { return t.contains("artifacts") && !t["artifacts"].empty(); });
    EXPECT_EQ(task["artifacts"][0]["title"], "Planted around");
    EXPECT_TRUE(std::filesystem::is_empty(planted / "mcp"));
}

}  // namespace
}  // namespace wendro::testing
