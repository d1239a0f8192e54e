// The preview manager against the fixtures relay: shares served through real tunnels, the limit,
// replacement of a task's earlier preview once the new one stands, folders served read-only.

#include "WendroAgentCore/Previews/PreviewManager.hpp"

#include "WendroAgentCore/Previews/DevServerSupervisor.hpp"
#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"
#include "WendroAgentCore/Previews/PreviewFixture.hpp"
#include "WendroAgentCore/Previews/StaticDirectoryOrigin.hpp"

#include "Support/Files.hpp"
#include "Support/FreePort.hpp"
#include "Support/TempFolder.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

class NoDevServers final : public DevServerLaunching {
public:
    boost::asio::awaitable<std::shared_ptr<DevServerHandle>> launch(std::string, std::string, std::int64_t,
                                                                    std::optional<std::string>) override {
        throw PreviewError("no dev servers here");
        co_return nullptr;
    }
};

class PreviewManagerRelay : public PreviewFixture {
protected:
    std::shared_ptr<PreviewManager> makeManager(
        std::shared_ptr<DevServerLaunching> devServers = std::make_shared<NoDevServers>()) {
        PreviewManager::Options o;
        o.api = std::make_shared<RelayPreviewAPI>(session, std::chrono::seconds(15));
        o.credentials = [this]() { return currentCredentials(this); };
        o.transport = transport;
        o.devServers = std::move(devServers);
        o.clock = &systemClock();
        o.tunnelConfiguration = {30, 0.05, 0.2};
        o.onEnded = [this](const std::string& taskId, const std::string& previewId, const PreviewOrigin&) {
            ended.push_back(taskId + "/" + previewId);
        };
        return PreviewManager::make(io.get_executor(), std::move(o));
    }

    // Real dev servers, started by /bin/sh.
    std::shared_ptr<DevServerLauncher> devServers() {
        auto launcher = std::make_shared<DevServerLauncher>(io.get_executor(), systemClock());
        launcher->shellPath = "/bin/sh";
        launcher->startupTimeout = 20;
        launcher->terminationGrace = 1;
        return launcher;
    }

    static boost::asio::awaitable<std::optional<RelayCredentials>> currentCredentials(PreviewManagerRelay* self) {
        co_return self->paired ? std::optional<RelayCredentials>(self->credentials) : std::nullopt;
    }

    std::string shareError(PreviewManager& manager, std::string taskId, PreviewOrigin origin) {
        try {
            runAwaitable(io, manager.share(std::move(taskId), std::move(origin), std::nullopt));
        } catch (const PreviewError& e) {
            return e.message();
        }
        return "shared";
    }

    bool paired = true;
    std::vector<std::string> ended;
};

TEST_F(PreviewManagerRelay, APortIsSharedThroughItsTunnelAndStopsWithItsRelayRecord) {
    NodeServer dev("dev-server.mjs");
    auto manager = makeManager();
    Artifact a = runAwaitable(io, manager->share("task-1", PreviewOrigin::port(dev.port()), std::string("  My app  ")));
    EXPECT_EQ(a.kind, ArtifactKind::preview);
    EXPECT_EQ(a.title, "My app");
    EXPECT_EQ(a.port, dev.port());
    ASSERT_TRUE(a.expiresAt);
    EXPECT_FALSE(a.url);
    EXPECT_EQ(browse(a.id, "/app.js").body, "console.log('app')");

    auto listed = runAwaitable(io, manager->activePreviews());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].previewId, a.id);
    EXPECT_TRUE(listed[0].connected);

    runAwaitable(io, manager->stop(a.id));
    // The stop returned once the relay answered the DELETE; its report of it may still be on the way.
    relay.sync();
    EXPECT_EQ(relay.count("previewDeleted"), 1u);
    EXPECT_EQ(ended, (std::vector<std::string>{"task-1/" + a.id}));
    runAwaitable(io, manager->stop(a.id));  // a second stop does nothing
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_TRUE(runAwaitable(io, manager->activePreviews()).empty());
}

TEST_F(PreviewManagerRelay, RefusalsLeaveNothingBehind) {
    NodeServer dev("dev-server.mjs");
    auto manager = makeManager();
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::port(0)), "端口必须在 1–65535 之间");
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::command(" \n ", "/nonexistent", 0)), "托管命令不能为空");
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::directory("/nonexistent-wendro")), "目录不存在：/nonexistent-wendro");
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::inProcess({"", {}})), "进程内来源缺少 key");
    paired = false;
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::port(dev.port())), "尚未配对手机，无法分享预览");
    paired = true;

    relay.control({{"op", "rest"}, {"method", "POST"}, {"path", "/agent/previews"}, {"status", 429}, {"body", "slow down"}});
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::port(dev.port())), "创建预览太频繁（每小时最多 60 次），请稍后再试");
    relay.control({{"op", "rest"},
                   {"method", "POST"},
                   {"path", "/agent/previews"},
                   {"status", 201},
                   {"json", {{"previewId", "p-soon"}, {"expiresAt", "soon"}}}});
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::port(dev.port())), "Relay 返回的过期时间无法解析：soon");
    // The unusable preview is deleted at the relay in the background.
    EXPECT_TRUE(testsupport::runUntil(io, [&] {
        for (const auto& e : relay.events("request"))
            if (e["method"] == "DELETE" && e["path"] == "/agent/previews/p-soon") return true;
        return false;
    }));

    // After all those refusals every place is still free.
    for (int i = 0; i < 5; ++i)
        runAwaitable(io, manager->share("task-" + std::to_string(i), PreviewOrigin::port(dev.port()), std::nullopt));
    EXPECT_EQ(shareError(*manager, "task-9", PreviewOrigin::port(dev.port())), "同时分享的预览已达上限（5 个），请先停止一个");
    // The same task and target again replaces its preview, so it is not refused.
    EXPECT_EQ(shareError(*manager, "task-0", PreviewOrigin::port(dev.port())), "shared");
    EXPECT_EQ(runAwaitable(io, manager->activePreviews()).size(), 5u);
    runAwaitable(io, manager->stopAll());
    EXPECT_TRUE(runAwaitable(io, manager->activePreviews()).empty());
    EXPECT_EQ(shareError(*manager, "task-0", PreviewOrigin::port(dev.port())), "Wendro 正在退出，暂时不能分享预览");
}

TEST_F(PreviewManagerRelay, AReShareReplacesTheEarlierPreviewOnlyOnceItStands) {
    NodeServer dev("dev-server.mjs");
    auto manager = makeManager();
    Artifact first = runAwaitable(io, manager->share("task-1", PreviewOrigin::port(dev.port()), std::nullopt));

    // The relay refuses the second: the first keeps serving.
    relay.control({{"op", "rest"}, {"method", "POST"}, {"path", "/agent/previews"}, {"status", 500}, {"body", "down"}});
    EXPECT_EQ(shareError(*manager, "task-1", PreviewOrigin::port(dev.port())), "Relay 创建预览失败（HTTP 500）");
    EXPECT_EQ(browse(first.id, "/app.js").status, 200);

    Artifact second = runAwaitable(io, manager->share("task-1", PreviewOrigin::port(dev.port()), std::nullopt));
    auto listed = runAwaitable(io, manager->activePreviews());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].previewId, second.id);
    EXPECT_EQ(browse(second.id, "/app.js").status, 200);
    EXPECT_EQ(ended, (std::vector<std::string>{"task-1/" + first.id}));

    // The workspace's own preview takes no place among the five.
    for (int i = 2; i <= 5; ++i)
        runAwaitable(io, manager->share("task-" + std::to_string(i), PreviewOrigin::port(dev.port()), std::nullopt));
    auto executor = io.get_executor();
    PreviewHandlerFactory local =
        [executor, port = dev.port()](std::shared_ptr<PreviewFrameSink> sink) -> std::shared_ptr<PreviewTunnelHandler> {
        return LocalHTTPForwarder::make(executor, port, std::move(sink));
    };
    Artifact workspace = runAwaitable(io, manager->share("host", PreviewOrigin::inProcess({"workspace", local}), std::nullopt));
    EXPECT_EQ(workspace.title, "Wendro");
    EXPECT_FALSE(workspace.port);
    EXPECT_EQ(runAwaitable(io, manager->activePreviews()).size(), 6u);
    runAwaitable(io, manager->stopAll());
}

TEST_F(PreviewManagerRelay, ATunnelThatEndsBeforeTheShareAnswersFailsIt) {
    NodeServer dev("dev-server.mjs");
    auto manager = makeManager();
    relay.control({{"op", "upgrade"}, {"status", 401}});
    EXPECT_EQ(shareError(*manager, "t", PreviewOrigin::port(dev.port())), "手机配对已失效，请在 Wendro 里重新配对后再分享");
    relay.sync();
    EXPECT_EQ(relay.count("previewDeleted"), 0u);
    EXPECT_TRUE(runAwaitable(io, manager->activePreviews()).empty());

    // A live preview whose tunnel the relay revokes later ends by itself.
    Artifact a = runAwaitable(io, manager->share("t", PreviewOrigin::port(dev.port()), std::nullopt));
    relay.control({{"op", "tunnelClose"}, {"previewId", a.id}, {"code", 4001}});
    ASSERT_TRUE(runUntil(io, [&] { return ended.size() == 2; }));
    EXPECT_TRUE(runAwaitable(io, manager->activePreviews()).empty());
}

TEST_F(PreviewManagerRelay, AManagedCommandIsServedAndStartedAgainAfterItDied) {
    testsupport::TempFolder work;
    auto manager = makeManager(devServers());
    const int port = testsupport::freeLoopbackPort();
    const std::string command = "exec node " + std::string(WENDRO_SOURCE_DIR) +
                                "/tests/fixtures/preview/dev-server.mjs --port " + std::to_string(port);
    Artifact first = runAwaitable(io, manager->share("t", PreviewOrigin::command(command, work.str(), port), std::nullopt));
    EXPECT_EQ(first.port, port);
    EXPECT_EQ(first.title, "localhost:" + std::to_string(port));
    EXPECT_EQ(browse(first.id, "/app.js").body, "console.log('app')");

    // The server dies: the preview answers with the forwarder's text until it is shared again.
    EXPECT_EQ(browse(first.id, "/exit").body, "bye");
    ASSERT_TRUE(runUntil(io, [&] { return browse(first.id, "/app.js").status == 502; }));

    Artifact second = runAwaitable(io, manager->share("t", PreviewOrigin::command(command, work.str(), port), std::nullopt));
    EXPECT_EQ(browse(second.id, "/app.js").body, "console.log('app')");
    auto listed = runAwaitable(io, manager->activePreviews());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].previewId, second.id);
    runAwaitable(io, manager->stopAll());
    EXPECT_FALSE(runAwaitable(io, DevServerLauncher::canConnect(port, false, 0.3, systemClock())));
}

TEST_F(PreviewManagerRelay, APythonServerOfAFolderIsServedThroughItsTunnel) {
    testsupport::TempFolder site;
    std::ofstream(site.path() / "index.html") << "<link rel=stylesheet href=style.css><p>python</p>";
    std::ofstream(site.path() / "style.css") << "p { color: red }";
    auto manager = makeManager(devServers());
    const int port = testsupport::freeLoopbackPort();
    const std::string command = "exec python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1";
    Artifact a = runAwaitable(io, manager->share("t", PreviewOrigin::command(command, site.str(), port), std::nullopt));

    auto page = browse(a.id, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<link rel=stylesheet href=style.css><p>python</p>");
    auto style = browse(a.id, "/style.css");
    EXPECT_EQ(style.body, "p { color: red }");
    EXPECT_EQ(style.header("content-type"), "text/css");
    EXPECT_EQ(browse(a.id, "/missing.js").status, 404);

    runAwaitable(io, manager->stop(a.id));
    EXPECT_FALSE(runAwaitable(io, DevServerLauncher::canConnect(port, false, 0.3, systemClock())));
}

class StaticFolder : public PreviewManagerRelay {
protected:
    StaticFolder() {
        fs::create_directories(site / "docs");
        fs::create_directories(site / ".git");
        write(site / "index.html", "<p>home</p>");
        write(site / "docs" / "index.html", "<p>docs</p>");
        write(site / "app.JS", "js");
        write(site / "font.woff2", "w2");
        write(site / ".env", "SECRET=1");
        write(outside / "secret.txt", "outside");
        fs::create_symlink(outside / "secret.txt", site / "leak.txt");
        fs::create_symlink(outside, site / "leakdir");
        fs::create_symlink(site / "docs" / "index.html", site / "inside.txt");
    }
    static void write(const fs::path& path, const std::string& text) { testsupport::writeFile(path, text); }

    testsupport::TempFolder temp;
    fs::path site = temp.path() / "site";
    fs::path outside = [this] {
        fs::create_directories(temp.path() / "outside");
        return temp.path() / "outside";
    }();
};

TEST_F(StaticFolder, ServesFilesBeneathTheFolderAndNothingOutsideIt) {
    auto manager = makeManager();
    fs::create_symlink(site, temp.path() / "link");
    Artifact a = runAwaitable(io, manager->share("t", PreviewOrigin::directory((temp.path() / "link").string()), std::nullopt));
    EXPECT_EQ(a.title, "site");
    EXPECT_FALSE(a.port);

    EXPECT_EQ(browse(a.id, "/").body, "<p>home</p>");
    auto redirect = browse(a.id, "/docs?x=1");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("location"), "/docs/?x=1");
    EXPECT_EQ(browse(a.id, "/docs/").body, "<p>docs</p>");
    EXPECT_EQ(browse(a.id, "/docs/./index.html").body, "<p>docs</p>");
    EXPECT_EQ(browse(a.id, "/inside.txt").body, "<p>docs</p>");
    EXPECT_EQ(browse(a.id, "/inside.txt").header("content-type"), "text/html; charset=utf-8");
    auto js = browse(a.id, "/app.JS");
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(js.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(browse(a.id, "/font.woff2").header("content-type"), "font/woff2");

    for (const char* refused : {"/leak.txt", "/leakdir/secret.txt", "/.env", "/.git/", "/%2e%2e/outside/secret.txt", "/%00",
                                "/%zz", "/docs%5cindex.html", "/missing"}) {
        auto reply = browse(a.id, refused);
        EXPECT_EQ(reply.status, 404) << refused;
        EXPECT_THAT(reply.body, ::testing::HasSubstr("找不到这个文件。")) << refused;
    }
    auto post = browse(a.id, "/", "POST", std::string("x"));
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET, HEAD");
    runAwaitable(io, manager->stopAll());
}

}  // namespace
}  // namespace wendro::testing
