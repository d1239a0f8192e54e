// The command line and the MCP server over a scripted tools service: texts, exit statuses and
// the JSON-RPC framing. The real daemon behind them is driven in the HostKit main-road tests.
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroTools/CLICommand.hpp"
#include "WendroTools/MCPServer.hpp"
#include "WendroTools/ToolsError.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/ProcessTable.hpp"
#include "Support/RunAwaitable.hpp"
#include "Support/WaitUntil.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace wendro {
namespace {

using nlohmann::json;

struct ScriptedService final : ToolsService {
    std::vector<std::string> calls;
    std::vector<Artifact> shared;
    std::optional<ToolsError> failure;
    // When set, every call waits until it is cancelled.
    std::shared_ptr<asio::steady_timer> hold;
    SharePreviewRequest lastPreview;

    asio::awaitable<void> wait() {
        if (!hold) co_return;
        boost::system::error_code cancelled;
        co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    asio::awaitable<Artifact> made(std::string call, Artifact artifact) {
        calls.push_back(std::move(call));
        co_await wait();
        if (failure) throw *failure;
        co_return artifact;
    }
    asio::awaitable<Artifact> shareFile(std::string path, std::optional<std::string> title) override {
        return made("file " + path + " " + title.value_or("-"),
                    Artifact{.id = "f1", .kind = ArtifactKind::image, .title = title.value_or("a.png"), .size = 1536});
    }
    asio::awaitable<Artifact> shareLink(std::string url, std::optional<std::string> title) override {
        return made("link " + url, Artifact{.id = "l1", .kind = ArtifactKind::link, .title = title.value_or(url), .url = url});
    }
    asio::awaitable<Artifact> sharePreview(SharePreviewRequest request) override {
        lastPreview = request;
        return made("preview", Artifact{.id = "p1", .kind = ArtifactKind::preview, .title = "Dev", .port = request.port});
    }
    asio::awaitable<void> stopShare(std::string id) override {
        calls.push_back("stop " + id);
        if (failure) throw *failure;
        co_return;
    }
    asio::awaitable<std::vector<Artifact>> listShares() override {
        calls.push_back("list");
        if (failure) throw *failure;
        co_return shared;
    }
};

struct ToolCommands : ::testing::Test {
    boost::asio::io_context io;
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
    std::vector<std::string> out, err;
    ToolsVariables environment = {
        {"WENDRO_TOOLS_URL", "http://127.0.0.1:9"}, {"WENDRO_TASK_TOKEN", "t"}, {"Path", "/bin:/usr/bin"}};

    CLIContext context() {
        CLIContext c;
        c.environment = environment;
        c.currentDirectory = "/work/project";
        c.homeDirectory = "/home/me";
        c.version = "1.2.3";
        c.now = [] { return std::chrono::system_clock::time_point{}; };
        c.makeService = [this](const ToolsEnvironment&) -> std::shared_ptr<ToolsService> { return service; };
        c.standardOutput = [this](const std::string& line) { out.push_back(line); };
        c.standardError = [this](const std::string& line) { err.push_back(line); };
        c.standardInputLines = [] {
            auto lines = std::make_shared<Channel<std::string>>();
            lines->close();
            return lines;
        };
        return c;
    }
    int run(std::vector<std::string> words) {
        out.clear();
        err.clear();
        return testsupport::runAwaitable(io, CLIRunner::run(std::move(words), context()));
    }
};

TEST_F(ToolCommands, CommandsPrintTheirConfirmationsAndStatuses) {
    EXPECT_EQ(run({"share", "shots/../a.png", "--title", "Shot"}), 0);
    EXPECT_EQ(service->calls.back(), "file /work/project/a.png Shot");
    EXPECT_EQ(out, std::vector<std::string>{"已分享到手机：Shot（图片，1.5 KB）\nID：f1（停止分享：wendro stop f1）"});
    EXPECT_EQ(run({"share", "~/a.png", "--json"}), 0);
    EXPECT_EQ(service->calls.back(), "file /home/me/a.png -");
    EXPECT_EQ(out[0], R"({"createdAt":"","id":"f1","kind":"image","size":1536,"title":"a.png"})");
    EXPECT_EQ(run({"preview", "--port", "5173", "--cmd", "npm run dev"}), 0);
    EXPECT_EQ(service->lastPreview.cwd, "/work/project");
    EXPECT_EQ(service->lastPreview.env, PreviewCommandEnvironment{"/bin:/usr/bin"});
    EXPECT_EQ(out[0], "已分享到手机：Dev（localhost:5173）\n预览 ID：p1（停止分享：wendro stop p1）");
    EXPECT_EQ(run({"preview", "--port", "5173"}), 0);
    EXPECT_EQ(service->lastPreview.cwd, std::nullopt);
    EXPECT_EQ(service->lastPreview.env, std::nullopt);
    EXPECT_EQ(run({"preview", "--directory", "./dist/"}), 0);
    EXPECT_EQ(service->lastPreview.directory, "/work/project/dist");
    EXPECT_EQ(run({"stop", " p1 ", "--json"}), 0);
    EXPECT_EQ(service->calls.back(), "stop  p1 ");
    EXPECT_EQ(out[0], "{}");
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(out[0], "这个任务还没有分享任何内容。");
    EXPECT_EQ(run({"list", "--json"}), 0);
    EXPECT_EQ(out[0], "[]");
    service->shared = {Artifact{.id = "a", .kind = ArtifactKind::file, .title = "r.pdf", .size = 5},
                       Artifact{.id = "b", .kind = ArtifactKind::link, .title = "PR", .url = "https://h.io/x"}};
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(out[0], "[文件] r.pdf（文件，5 字节）  ID：a\n[链接] PR（h.io）  ID：b");
    EXPECT_EQ(run({"--version"}), 0);
    EXPECT_EQ(out[0], "wendro 1.2.3");
    EXPECT_EQ(run({"share", "a", "--help"}), 0);
    EXPECT_EQ(out[0], CLIRunner::usage(AgentToolOffer::thisHost()));

    service->failure = ToolsError::server(400, "path 必须是绝对路径：x");
    EXPECT_EQ(run({"share", "x"}), 1);
    // Every failure reads as the program's others do: "wendro：" and what went wrong, bad input
    // with the command's usage line after it.
    EXPECT_EQ(err, std::vector<std::string>{"wendro：path 必须是绝对路径：x"});
    EXPECT_EQ(run({"share"}), 2);
    EXPECT_EQ(err[0], "wendro：缺少要分享的文件：wendro share <文件>\n用法：wendro share <文件> [--title 标题] [--json]");
    environment.erase("WENDRO_TOOLS_URL");
    EXPECT_EQ(run({"list", "--bogus"}), 2);
    EXPECT_EQ(err[0], "wendro：list 不认识选项 --bogus\n用法：wendro list [--json]");
    EXPECT_EQ(run({"list"}), 2);
    EXPECT_EQ(err[0], "wendro：" + ToolsError::missingEnvironment().message());
    environment["WENDRO_CONTEXT_PIPE"] = "/nonexistent/pipe";
    EXPECT_EQ(run({"share", "--help"}), 2);
    EXPECT_EQ(err[0], "wendro：" + ToolsError::missingEnvironment().message());
}

// The help text of a host with previews is the full one; this host's names no preview and claims
// no compression.
TEST(CLIRunner, HelpTextFollowsTheHostsIdentity) {
    const std::string full = CLIRunner::usage(AgentToolOffer::of(HostIdentity::macOS()));
    EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 29);
    EXPECT_FALSE(full.ends_with("\n"));
    EXPECT_NE(full.find("\n      分享截图、图片、视频或其他文件（不超过 10 MB，视频会自动压缩）。\n"), std::string::npos);
    EXPECT_NE(full.find("\n  wendro preview --port <端口> [--cmd \"<命令>\" [--cwd <目录>]] [--title 标题] [--json]\n"),
              std::string::npos);
    EXPECT_NE(full.find("\n  wendro stop <预览 ID>\n"), std::string::npos);

    const std::string here = CLIRunner::usage(AgentToolOffer::of(HostIdentity::linux()));
    EXPECT_EQ(here.find("preview"), std::string::npos) << here;
    EXPECT_EQ(here.find("预览 ID"), std::string::npos) << here;
    EXPECT_EQ(here.find("压缩"), std::string::npos) << here;
    EXPECT_EQ(here.find("dev server"), std::string::npos) << here;
    EXPECT_NE(here.find("\n      分享截图、图片、视频或其他文件（不超过 10 MB，视频按原样发送）。\n"), std::string::npos);
    EXPECT_NE(here.find("\n  - 这台电脑不能把网页分享为预览：要给手机看页面，请截图后用 wendro share 发送。\n"),
              std::string::npos);
    EXPECT_TRUE(here.ends_with("  - 退出码：0 成功；1 Wendro 报错或连不上；2 用法错误或不在 Wendro 任务里。"));
}

struct MCP : ToolCommands {
    // The tools of a host with previews, unless a test says otherwise.
    AgentToolOffer offer = AgentToolOffer::of(HostIdentity::macOS());
    MCPServer server() {
        MCPServer s;
        s.offer = offer;
        s.version = "1.2.3";
        s.service = service;
        s.local = LocalContext{"/work/project", "/home/me", "/bin"};
        s.cliPath = "/opt/wendro";
        s.now = [] { return std::chrono::system_clock::time_point{}; };
        s.log = [this](const std::string& line) { err.push_back(line); };
        return s;
    }
    std::optional<json> reply(const std::string& line) {
        auto s = server();
        return testsupport::runAwaitable(io, s.handleLine(line));
    }
    json call(const std::string& tool, json arguments) {
        auto r = reply(json{
            {"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
                           .dump());
        return r ? (*r)["result"] : json();
    }
};

TEST_F(MCP, FramingFollowsJSONRPC) {
    EXPECT_EQ(reply("   "), std::nullopt);
    EXPECT_EQ(reply(R"({"jsonrpc":"2.0","method":"ping"})"), std::nullopt);
    EXPECT_EQ(ProtocolJSON::encode(*reply(R"({"jsonrpc":"2.0","method":"ping","id":7})")),
              R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(reply(R"({"id":1,"result":{}})"), std::nullopt);
    const std::vector<std::pair<std::string, json>> errors = {
        {"{nope", {{"id", nullptr}, {"code", -32700}, {"message", "Parse error: not valid JSON"}}},
        {"[]", {{"id", nullptr}, {"code", -32600}, {"message", "Invalid Request: batches are not supported"}}},
        {"3", {{"id", nullptr}, {"code", -32600}, {"message", "Invalid Request: expected a JSON object"}}},
        {R"({"id":1})", {{"id", 1}, {"code", -32600}, {"message", "Invalid Request: missing method"}}},
        {R"({"id":null,"method":"ping"})",
         {{"id", nullptr}, {"code", -32600}, {"message", "Invalid Request: id must be a string or number"}}},
        {R"({"id":true,"method":"ping"})",
         {{"id", nullptr}, {"code", -32600}, {"message", "Invalid Request: id must be a string or number"}}},
        {R"({"id":"x","method":"ping"})",
         {{"id", "x"}, {"code", -32600}, {"message", "Invalid Request: jsonrpc must be \"2.0\""}}},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"nope"})",
         {{"id", 2.5}, {"code", -32601}, {"message", "Method not found: nope"}}},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})",
         {{"id", 3}, {"code", -32602}, {"message", "Invalid params: tools/call needs a tool name"}}},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Share_file"}})",
         {{"id", 3}, {"code", -32602}, {"message", "Unknown tool: Share_file"}}},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_shares","arguments":[1]}})",
         {{"id", 3}, {"code", -32602}, {"message", "Invalid params: arguments must be an object"}}},
    };
    for (const auto& [line, expected] : errors) {
        auto r = reply(line);
        ASSERT_TRUE(r) << line;
        EXPECT_EQ((*r)["id"], expected["id"]) << line;
        EXPECT_EQ((*r)["error"], (json{{"code", expected["code"]}, {"message", expected["message"]}})) << line;
    }
    auto init = reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    EXPECT_EQ((*init)["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ((*init)["result"]["serverInfo"], (json{{"name", "wendro"}, {"version", "1.2.3"}}));
    EXPECT_TRUE((*init)["result"]["instructions"].get<std::string>().ends_with(
        " The same tools are available as a command-line program at /opt/wendro (see --help)."));
    EXPECT_EQ((*reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"))["result"]["protocolVersion"], "2025-06-18");
    auto tools = (*reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"))["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"share_preview", "share_file", "share_link", "stop_preview", "list_shares"}));
    EXPECT_EQ(tools[1]["inputSchema"]["required"], json::array({"path"}));
    EXPECT_FALSE(tools[4]["inputSchema"].contains("required"));
}

// On this host (no previews, no video encoder) the server offers and runs no preview tool, and
// no text it gives the agent points to one or claims a compression.
TEST_F(MCP, OnAHostWithoutPreviewsNoTextOffersOne) {
    const std::string instructionsOfTheParts =
        "Use these tools to show your work to the user. They sent this task from their phone through Wendro and "
        "cannot see this computer's screen or open its localhost URLs. Use share_preview for web pages (pass "
        "`command` so Wendro keeps the dev server running, or `directory` for a static build), share_file for "
        "screenshots and other files, and share_link for public URLs. The same tools are available as a command-line "
        "program at /opt/wendro (see --help).";
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    EXPECT_EQ((*reply(initialize))["result"]["instructions"], instructionsOfTheParts);
    EXPECT_NE((*reply(list))["result"].dump().find("compressed automatically"), std::string::npos);

    offer = AgentToolOffer::thisHost();
    const std::string instructions = (*reply(initialize))["result"]["instructions"];
    EXPECT_EQ(instructions,
              "Use these tools to show your work to the user. They sent this task from their phone through Wendro and "
              "cannot see this computer's screen or open its localhost URLs. Use share_file for screenshots and other "
              "files, and share_link for public URLs. This computer cannot share web previews: to show a page, take a "
              "screenshot and share it with share_file. The same tools are available as a command-line program at "
              "/opt/wendro (see --help).");
    const json tools = (*reply(list))["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"share_file", "share_link", "stop_share", "list_shares"}));
    EXPECT_EQ(tools.dump().find("preview"), std::string::npos) << tools.dump();
    EXPECT_EQ(tools.dump().find("compressed automatically"), std::string::npos);
    EXPECT_NE(tools[0]["description"].get<std::string>().find("Videos are sent as they are"), std::string::npos);
    for (const char* tool : {"share_preview", "stop_preview"}) {
        auto r = reply(json{{"jsonrpc", "2.0"},
                            {"id", 4},
                            {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", {{"port", 3000}}}}}}
                           .dump());
        EXPECT_EQ((*r)["error"]["message"], std::string("Unknown tool: ") + tool);
    }
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(MCP, ToolCallsAnswerWithTextsAndErrorResults) {
    EXPECT_EQ(call("share_file", {{"path", "docs/shot.png"}, {"title", "  "}})["content"][0]["text"],
              "Shared with the user's phone: \"a.png\" (image, 1.5 KB). Id: f1.");
    EXPECT_EQ(service->calls.back(), "file /work/project/docs/shot.png -");
    json both = call("share_preview", {{"port", 1}, {"directory", "d"}});
    EXPECT_EQ(both["isError"], true);
    EXPECT_EQ(both["content"][0]["text"], "Give either `port` or `directory`, not both.");
    EXPECT_EQ(call("share_preview", {{"port", " 5173 "}})["content"][0]["text"],
              "Shared with the user's phone: \"Dev\" (localhost:5173). The user opens it from this task in the Wendro "
              "app. Preview id: p1 (pass it to stop_preview to stop sharing).");
    EXPECT_FALSE(call("share_preview", {{"port", "0005173"}}).contains("isError"));
    EXPECT_EQ(service->lastPreview.port, 5173);
    for (json bad : {json(5173.5), json(0), json(65536), json("abc"), json(true), json("00000000000000065536"),
                     json("-0005173"), json("123456789012345678901234")})
        EXPECT_EQ(call("share_preview", {{"port", bad}})["content"][0]["text"],
                  "`port` must be an integer between 1 and 65535.")
            << bad;
    EXPECT_EQ(call("share_file", json::object())["content"][0]["text"], "`path` is required: the file to share.");
    EXPECT_EQ(call("share_link", {{"url", 5}})["content"][0]["text"], "`url` must be a string.");
    EXPECT_EQ(call("list_shares", nullptr)["content"][0]["text"], "Nothing has been shared from this task yet.");
    service->shared = {Artifact{.id = "a", .kind = ArtifactKind::video, .title = "demo", .size = 3000000, .duration = 75}};
    EXPECT_EQ(call("list_shares", json::object())["content"][0]["text"],
              "Shared from this task, newest first:\n- [video] \"demo\" (video, 1:15, 2.9 MB), id a");
    EXPECT_EQ(call("stop_preview", {{"id", "p1"}})["content"][0]["text"], "Stopped sharing preview p1.");

    // Refusals are English like every other answer; the daemon's reason keeps its own words.
    service->failure = ToolsError::server(503, "预览功能尚未启用");
    json refused = call("share_preview", {{"port", 3000}});
    EXPECT_EQ(refused["content"][0]["text"], "Wendro refused share_preview: 预览功能尚未启用");
    EXPECT_TRUE(err.empty());
    service->failure = ToolsError::unreachable("Connection refused");
    json unreachable = call("list_shares", {});
    EXPECT_EQ(unreachable["isError"], true);
    EXPECT_EQ(unreachable["content"][0]["text"],
              "Cannot reach Wendro (Connection refused). Wendro may have exited or restarted; after a restart wendro no "
              "longer works in this task.");
    EXPECT_EQ(err, std::vector<std::string>{"wendro mcp: list_shares failed: " +
                                            unreachable["content"][0]["text"].get<std::string>()});

    auto s = server();
    s.service = nullptr;
    auto r = testsupport::runAwaitable(
        io, s.handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_shares"}})"));
    EXPECT_EQ((*r)["result"]["content"][0]["text"], MCPServer::defaultUnavailableReason);
}

TEST_F(MCP, RequestsRunConcurrentlyAndEveryReplyIsWrittenBeforeTheEnd) {
    // The first call runs until the second's reply is out: only side by side can both finish.
    service->hold = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    auto lines = std::make_shared<Channel<std::string>>();
    lines->send(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"share_link","arguments":{"url":"https://a.io"}}})");
    lines->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    lines->close();  // input ends while the first call still runs
    std::vector<std::string> written;
    auto s = server();
    testsupport::runAwaitable(io, s.run(lines, [&](const std::string& line) {
        written.push_back(line);
        if (json::parse(line)["id"] == 2) service->hold->cancel();
    }));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(json::parse(written[0])["id"], 2);
    EXPECT_EQ(json::parse(written[1])["id"], 1);
}

using testsupport::threadsNamed;

// The program's own standard input reader ends with its lines, while the other side keeps the
// input open: nothing of it runs on when the MCP server is done.
TEST(CLIRunner, StandardInputReaderEndsWhenItsLinesAreLetGo) {
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
    ::close(input[0]);
    boost::asio::io_context io;
    auto lines = CLIContext::live("test", std::nullopt).standardInputLines();
    const std::string written = "first\r\nsecond\n";
    ASSERT_EQ(::write(input[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
    EXPECT_EQ(testsupport::runAwaitable(io, lines->receive()), std::optional<std::string>("first"));
    EXPECT_EQ(testsupport::runAwaitable(io, lines->receive()), std::optional<std::string>("second"));
    EXPECT_EQ(threadsNamed("wendro.stdin"), 1u);
    lines.reset();
    // A joined thread can stay listed a moment after its join.
    EXPECT_TRUE(testsupport::waitUntil([] { return threadsNamed("wendro.stdin") == 0; }));
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(input[1]);
}

TEST(MCPProgram, AnOverlongInputLineGetsAParseErrorAndTheServerGoesOn) {
    // The real program, outside a task: what matters is the framing of its standard input.
    SpawnOptions run;
    run.executable = WENDRO_EXECUTABLE;
    run.arguments = {"mcp"};
    run.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                              "\n" +
                              std::string(MCPServer::maxLineBytes + 1, 'x') +
                              "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" +
                              std::string(MCPServer::maxLineBytes - 100, 'y') + "\"}}\r\n" +
                              R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
    auto done = testsupport::runCaptured(run, input);
    EXPECT_TRUE(done.exit.success()) << done.err;
    std::vector<json> replies;
    std::istringstream out(done.out);
    for (std::string line; std::getline(out, line);) replies.push_back(json::parse(line));
    ASSERT_EQ(replies.size(), 4u) << done.out;
    std::map<std::string, json> byId;
    for (const auto& reply : replies) byId[reply["id"].dump()] = reply;
    EXPECT_EQ(byId["null"]["error"], (json{{"code", -32700}, {"message", "Parse error: line longer than 4 MiB"}}));
    for (const char* id : {"1", "2", "3"}) EXPECT_EQ(byId[id]["result"], json::object()) << id;
}

}  // namespace
}  // namespace wendro
