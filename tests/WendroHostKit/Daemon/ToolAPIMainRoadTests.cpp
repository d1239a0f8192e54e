// The local tool API on the main road: the real `wendro daemon` starts the real claude for a
// phone task; the task's own token (from the agent's environment) drives the running tool server
// through the real curl, and what is shared reaches the fake phone sealed.
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroHostKit/Daemon/ToolTaskRoad.hpp"

#include "Support/ChildProcess.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// A local user who holds idle connections to the given loopback ports ("count:port,port"),
// opening a new one whenever the server ends one, until killed. Says "holding" once all are open.
void holdIdleConnections(const char* value) {
    std::istringstream in(value);
    std::size_t count = 0;
    char colon = 0;
    in >> count >> colon;
    std::vector<std::uint16_t> ports;
    for (std::string port; std::getline(in, port, ',');) ports.push_back(static_cast<std::uint16_t>(std::stoi(port)));
    std::vector<pollfd> held;
    std::vector<std::uint16_t> portOf;
    for (auto port : ports)
        for (std::size_t i = 0; i < count; ++i) {
            held.push_back({connectLoopback(port), POLLIN, 0});
            portOf.push_back(port);
        }
    std::printf("holding\n");
    std::fflush(stdout);
    for (;;) {
        ::poll(held.data(), held.size(), 20);
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i].fd >= 0 && held[i].revents == 0) continue;
            if (held[i].fd >= 0) ::close(held[i].fd);
            held[i] = {connectLoopback(portOf[i]), POLLIN, 0};
        }
        ::poll(nullptr, 0, 20);  // the pace of a patient attacker
    }
}

const bool holderEntered = testsupport::childEntry("WENDRO_IDLE_HOLDER_CHILD", holdIdleConnections);

struct ToolAPIMainRoad : ToolTaskRoad {
    struct Reply {
        int status = 0;
        json body;
    };
    Reply post(const std::string& route, const std::optional<std::string>& token, const std::string& body) {
        SpawnOptions run;
        run.executable = "/usr/bin/curl";
        run.arguments = {"-sS",
                         "--noproxy",
                         "*",
                         "-o",
                         "-",
                         "-w",
                         "\n%{http_code}",
                         "-X",
                         "POST",
                         toolsURL + route,
                         "-H",
                         "content-type: application/json",
                         "--data-binary",
                         body};
        if (token) run.arguments.insert(run.arguments.end(), {"-H", "Authorization: Bearer " + *token});
        auto done = testsupport::runCaptured(run);
        EXPECT_TRUE(done.exit.success()) << done.err;
        const auto cut = done.out.rfind('\n');
        Reply reply;
        reply.status = std::stoi(done.out.substr(cut + 1));
        reply.body = json::parse(done.out.substr(0, cut), nullptr, false);  // a bare 503 has no body
        return reply;
    }
};

TEST_F(ToolAPIMainRoad, ATasksAgentSharesFilesLinksAndVideosWithThePhone) {
    auto [id, token] = taskWithToken("token.txt");
    ASSERT_EQ(token.size(), 43u);

    Reply shot = post("/v1/share/file", token, json{{"path", project + "/shot.png"}, {"title", "  Screen  "}}.dump());
    ASSERT_EQ(shot.status, 200) << shot.body.dump();
    const json image = shot.body["artifact"];
    EXPECT_EQ(image["kind"], "image");
    EXPECT_EQ(image["title"], "Screen");
    EXPECT_EQ(image["contentType"], "image/png");
    EXPECT_EQ(phoneArtifact(image["id"]), pngBytes(640, 480));

    Reply notes = post("/v1/share/file", token, json{{"path", "~/project/./notes.txt"}, {"title", "My notes"}}.dump());
    ASSERT_EQ(notes.status, 200) << notes.body.dump();
    EXPECT_EQ(notes.body["artifact"]["kind"], "file");
    EXPECT_EQ(notes.body["artifact"]["title"], "My notes.txt");
    EXPECT_EQ(phoneArtifact(notes.body["artifact"]["id"]), "plain notes\n");

    Reply clip = post("/v1/share/file", token, json{{"path", project + "/clip.mp4"}}.dump());
    ASSERT_EQ(clip.status, 200) << clip.body.dump();
    EXPECT_EQ(clip.body["artifact"]["kind"], "video");
    EXPECT_EQ(clip.body["artifact"]["title"], "clip.mp4");
    EXPECT_EQ(phoneArtifact(clip.body["artifact"]["id"]).size(), 512u);

    Reply link = post("/v1/share/link", token, json{{"url", " HTTPS://example.com/pr/7 "}}.dump());
    ASSERT_EQ(link.status, 200) << link.body.dump();
    EXPECT_EQ(link.body["artifact"]["kind"], "link");
    EXPECT_EQ(link.body["artifact"]["title"], "example.com/pr/7");
    EXPECT_EQ(link.body["artifact"]["url"], "HTTPS://example.com/pr/7");

    // An agent's title reaches the phone without the controls that would recolour or move its text.
    Reply titled = post("/v1/share/link", token,
                        json{{"url", "https://example.com/ci"}, {"title", " CI\x1b[31m red\r\n\u009b2J\u0085\x7f ok "}}.dump());
    ASSERT_EQ(titled.status, 200) << titled.body.dump();
    const std::string cleanTitle = "CI\uFFFD[31m red\uFFFD\uFFFD\uFFFD2J\uFFFD\uFFFD ok";
    EXPECT_EQ(titled.body["artifact"]["title"], cleanTitle);

    // The phone sees the five on the task, sealed end to end.
    json seen = daemon->waitPhoneTask(id, [](const json& t) { return t.contains("artifacts") && t["artifacts"].size() == 5; });
    EXPECT_NE(seen["artifacts"].dump().find(json(cleanTitle).dump()), std::string::npos) << seen["artifacts"].dump();
    Reply listed = post("/v1/share/list", token, "not json at all");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["artifacts"].size(), 5u);

    // Refusals carry the service's texts, which on this host point to no preview.
    const std::string screenshot =
        "这台电脑不能分享网页预览：要给手机看页面，请截图，再用 share（MCP 工具 share_file）把截图发过去";
    Reply local = post("/v1/share/link", token, json{{"url", "http://LocalHost:3000/"}}.dump());
    EXPECT_EQ(local.status, 400);
    EXPECT_EQ(local.body["error"], "LocalHost 是这台电脑自己的地址，手机打不开。" + screenshot);
    EXPECT_EQ(post("/v1/share/file", token, json{{"path", "shot.png"}}.dump()).body["error"], "path 必须是绝对路径：shot.png");
    EXPECT_EQ(post("/v1/share/file", token, json{{"path", project}}.dump()).body["error"],
              project + " 是目录，只能分享单个文件：请分享目录里的文件；网页请截图后分享截图");
    std::filesystem::create_symlink(project + "/notes.txt", project + "/link.txt");
    EXPECT_EQ(post("/v1/share/file", token, json{{"path", project + "/link.txt"}}.dump()).body["error"],
              "读不了文件 " + project + "/link.txt：这是符号链接，请分享它指向的文件");
    EXPECT_EQ(post("/v1/share/file", token, "[1]").body["error"], "请求字段 (根) 的类型不对");
    EXPECT_EQ(post("/v1/share/file", token, R"({"path":null})").body["error"], "请求字段 path 的类型不对");
    Reply preview = post("/v1/share/preview", token, R"({"port":5173})");
    EXPECT_EQ(preview.status, 503);
    EXPECT_EQ(preview.body["error"], screenshot);

    // Stopping a shared file removes it from the task.
    Reply stopped = post("/v1/share/stop", token,
                         json{{"id", " " + notes.body["artifact"]["id"].get<std::string>() + " "}}.dump());
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, json::object());
    daemon->waitPhoneTask(id, [](const json& t) { return t["artifacts"].size() == 4; });
}

TEST_F(ToolAPIMainRoad, OnlyAPhoneTasksOwnTokenReachesItsShares) {
    auto [first, token] = taskWithToken("first.txt");
    Reply shot = post("/v1/share/file", token, json{{"path", project + "/shot.png"}}.dump());
    ASSERT_EQ(shot.status, 200) << shot.body.dump();
    const std::string artifactId = shot.body["artifact"]["id"];

    EXPECT_EQ(post("/v1/share/list", std::nullopt, "").body["error"],
              "缺少任务 token：只能在 Wendro 从手机下发的任务里使用（需要 WENDRO_TASK_TOKEN）");
    Reply wrong = post("/v1/share/list", "not-a-token-of-this-host", "");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body["error"], "任务 token 无效或已过期：只能在 Wendro 从手机下发的任务里使用");
    Reply unknownRoute = post("/v1/share/file/", token, "{}");
    EXPECT_EQ(unknownRoute.status, 404);
    EXPECT_EQ(unknownRoute.body["error"], "没有这个接口：/v1/share/file/");

    // Another task's token sees and stops nothing of the first task.
    auto [second, other] = taskWithToken("second.txt");
    ASSERT_NE(other, token);
    EXPECT_EQ(post("/v1/share/list", other, "").body["artifacts"], json::array());
    EXPECT_NE(post("/v1/share/stop", other, json{{"id", artifactId}}.dump()).status, 200);
    Reply still = post("/v1/share/list", token, "");
    ASSERT_EQ(still.body["artifacts"].size(), 1u);
    EXPECT_EQ(still.body["artifacts"][0]["id"], artifactId);
}

// Another local user holds 200 idle connections to the tool server and 200 to the Claude hook
// server's loopback port: the task's tool calls and the hook answers of a claude at the computer
// still get through.
TEST_F(ToolAPIMainRoad, AnotherUsersIdleConnectionsBlockNeitherToolCallsNorHookAnswers) {
    if (!testsupport::canDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to hold the connections as nobody";
    auto [id, token] = taskWithToken("token.txt");
    SettingsUpdate update;
    update.agents["claudeHooksInstalled"] = true;
    auto answer = daemon->admin(AdminRequest::updateSettingsRequest(update));
    ASSERT_TRUE(answer.ok) << answer.error.value_or("") << daemon->log();
    const std::string claudeHome = (daemon->home() / ".claude").string();
    ASSERT_TRUE(ClaudeHookInstaller::isInstalled(claudeHome, daemon->dataFolder().string()));
    std::ifstream portFile(daemon->dataFolder() / LocalHookServer::defaultPortFileName);
    const json hookPort = json::parse(portFile);
    const std::string toolsPort = toolsURL.substr(toolsURL.rfind(':') + 1);

    SpawnOptions holder;
    holder.executable = "setpriv";
    holder.arguments = testsupport::setprivArguments();
    holder.arguments.push_back(testsupport::selfExecutable());
    holder.environment = {{"PATH", "/usr/bin:/bin"},
                          {"WENDRO_IDLE_HOLDER_CHILD", "200:" + toolsPort + "," + std::to_string(hookPort["port"].get<int>())}};
    holder.stdoutMode = ChildStdio::pipe();
    holder.stdinMode = ChildStdio::null();
    ChildProcess flood = PlatformProcess::spawn(holder);
    testsupport::PipeLines said(flood.stdoutPipe.get());
    ASSERT_EQ(said.next(60'000), "holding");

    std::map<int, int> statuses;
    for (int call = 0; call < 20; ++call) ++statuses[post("/v1/share/list", token, "").status];
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 20}}));

    // A claude at the computer asks through its hooks; the phone's answer reaches it.
    const std::string file = project + "/while-flooded.txt";
    ChildProcess claude = claudeAtTheComputer(*daemon, api, project, "write-file " + file + " still answered");
    const auto question = desktopQuestion(*daemon, [&] { return claude.tryWait().has_value(); });
    ASSERT_TRUE(question) << "the hook's question never reached the phone\n" << daemon->log();
    const json asking = *question;
    const std::string desktop = asking["id"];
    json result = daemon->command(
        {{"kind", "approve"},
         {"approve", {{"taskId", desktop}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_TRUE(claude.wait().success());
    EXPECT_EQ(claudetest::readFile(file), "still answered");
}

}  // namespace
}  // namespace wendro::testing
