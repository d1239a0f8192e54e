// The orchestration's previews and workspace over the fake relay's preview tunnels: what the
// shutdown leaves on the tasks, the end of a workspace preview and the remote-control start.
#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationFixture.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include "Support/ChildProcess.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

class OrchestrationPreviewTest : public OrchestrationTest {
protected:
    // A folder with one page, shared as a preview of `taskId` and recorded on the task as the
    // tool API does.
    Artifact shareFolder(const std::string& taskId, const std::string& name) {
        const fs::path folder = tmp.path() / name;
        fs::create_directories(folder);
        std::ofstream(folder / "index.html") << "<p>" << name << "</p>";
        auto previews = orchestrationOf->previewTunnels();
        const PreviewOrigin origin = PreviewOrigin::directory(folder.string());
        Artifact artifact = run(previews->share(taskId, origin, name));
        (void)taskStore()->recordArtifact(artifact, taskId, origin.shareKey());
        return artifact;
    }
    const std::shared_ptr<TaskStore>& taskStore() const { return orchestrationOf->parts().store; }
    static Artifact link(std::string id) {
        return Artifact{.id = std::move(id), .kind = ArtifactKind::link, .title = "l", .createdAt = "2026-01-01T00:00:00Z"};
    }
    struct Reply {
        int status = 0;
        nlohmann::json body;
    };
    // An agent's request to the running tool server, through curl.
    Reply post(const std::string& route, const std::string& token, const std::string& body) {
        SpawnOptions options;
        options.executable = "curl";
        options.arguments = {"-sS",
                             "--noproxy",
                             "*",
                             "-o",
                             "-",
                             "-w",
                             "\n%{http_code}",
                             "-X",
                             "POST",
                             "http://127.0.0.1:" + std::to_string(orchestrationOf->toolServer()->port().value_or(0)) + route,
                             "-H",
                             "Authorization: Bearer " + token,
                             "--data-binary",
                             body};
        auto answer = std::async(std::launch::async, [options] { return testsupport::runCaptured(options).out; });
        testsupport::runUntil(io, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        const std::string out = answer.get();
        const auto cut = out.rfind('\n');
        Reply reply;
        reply.status = std::stoi(out.substr(cut + 1));
        reply.body = nlohmann::json::parse(out.substr(0, cut));
        return reply;
    }
    std::vector<std::string> activeIds() {
        std::vector<std::string> out;
        for (const auto& preview : run(orchestrationOf->previewTunnels()->activePreviews())) out.push_back(preview.previewId);
        return out;
    }
    static std::vector<std::string> ids(const std::vector<Artifact>& artifacts) {
        std::vector<std::string> out;
        for (const auto& artifact : artifacts) out.push_back(artifact.id);
        return out;
    }
};

// Two previews of two tasks: the shutdown stops both and each task loses the artifact of its
// preview, in memory and in the artifacts file it writes last; other artifacts stay.
TEST_F(OrchestrationPreviewTest, ShutdownTakesEachStoppedPreviewOffItsTask) {
    withPreviews = true;
    auto parts = assemble(CredentialLoad{relayCredentials()});
    run(host->start());
    ASSERT_TRUE(orchestrationOf->previewTunnels());
    const Artifact first = shareFolder("codex:t1", "site-1");
    const Artifact second = shareFolder("codex:t2", "site-2");
    (void)taskStore()->recordArtifact(link("link-1"), "codex:t1", std::nullopt);
    ASSERT_EQ(ids(taskStore()->artifacts("codex:t2")), std::vector<std::string>{second.id});

    run(host->shutdown());
    EXPECT_EQ(ids(taskStore()->artifacts("codex:t1")), std::vector<std::string>{"link-1"});
    EXPECT_TRUE(taskStore()->artifacts("codex:t2").empty());
    const std::string written = testsupport::readFile(tmp.path() / "data/artifacts.json");
    EXPECT_NE(written.find("link-1"), std::string::npos) << written;
    EXPECT_EQ(written.find(first.id), std::string::npos) << written;
    EXPECT_EQ(written.find(second.id), std::string::npos) << written;
    EXPECT_TRUE(run(orchestrationOf->previewTunnels()->activePreviews()).empty());
}

// The Linux identity forbids remote control: with a workspace and its tunnels there, the
// renewal still clears the store's hooks and a password box starts nothing.
TEST_F(OrchestrationPreviewTest, RemoteControlHooksStayClearedWithTheLinuxIdentity) {
    withPreviews = true;
    secureInputWaiting = true;
    auto parts = assemble(CredentialLoad{relayCredentials()});
    ASSERT_TRUE(orchestrationOf->workspace());
    run(host->start());
    TaskRecord waiting{.id = "claude:t", .source = TaskSource::claude, .title = "t", .status = TaskStatus::waitingInput};
    (void)taskStore()->upsertTask(waiting, true);
    settle();
    EXPECT_TRUE(taskStore()->artifacts("claude:t").empty());
    EXPECT_TRUE(activeIds().empty());
    EXPECT_EQ(orchestrationOf->previewSharing(), nullptr) << "nor does this identity offer previews";
    run(host->shutdown());
}

// Where the identity allows remote control, a task waiting at a password box turns the
// workspace on by itself: its preview "电脑屏幕" is recorded on the task. Another preview's end
// leaves the armed workspace alone; the end of the workspace's own, its last, disables it.
TEST_F(OrchestrationPreviewTest, APasswordBoxStartsRemoteControlAndTheEndOfItsPreviewStopsIt) {
    withPreviews = true;
    hostIdentity = HostIdentity::macOS();
    secureInputWaiting = true;
    auto parts = assemble(CredentialLoad{relayCredentials()});
    run(host->start());
    TaskRecord waiting{.id = "claude:t", .source = TaskSource::claude, .title = "t", .status = TaskStatus::waitingInput};
    (void)taskStore()->upsertTask(waiting, true);
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return !taskStore()->artifacts("claude:t").empty(); }));
    const Artifact screen = taskStore()->artifacts("claude:t").front();
    EXPECT_EQ(screen.title, "电脑屏幕");
    EXPECT_EQ(screen.kind, ArtifactKind::preview);
    EXPECT_EQ(screen.remoteControl, std::optional<bool>(true));
    EXPECT_EQ(activeIds(), std::vector<std::string>{screen.id});

    auto workspace = orchestrationOf->workspace();
    workspace->arm()->set(true);  // the phone armed it
    const Artifact site = shareFolder("codex:t2", "site");
    run(orchestrationOf->previewTunnels()->stop(site.id));
    settle();
    EXPECT_TRUE(taskStore()->artifacts("codex:t2").empty()) << "an ended preview leaves its task";
    EXPECT_TRUE(workspace->arm()->isArmed());

    run(orchestrationOf->previewTunnels()->stop(screen.id));
    EXPECT_TRUE(testsupport::runUntil(io, [&] { return !workspace->arm()->isArmed(); }));
    EXPECT_TRUE(taskStore()->artifacts("claude:t").empty());
    run(host->shutdown());
}

// A workspace preview the relay refuses is logged and records nothing on its task; the next
// password box tries again (the workspace's gate lets the first finish before it).
TEST_F(OrchestrationPreviewTest, AFailedRemoteControlStartIsLoggedAndTheNextTriesAgain) {
    withPreviews = true;
    hostIdentity = HostIdentity::macOS();
    secureInputWaiting = true;
    auto parts = assemble(CredentialLoad{relayCredentials()});
    run(host->start());
    relay->control({{"op", "rest"}, {"method", "POST"}, {"path", "/agent/previews"}, {"status", 500}, {"body", "boom"}});
    ::testing::internal::CaptureStderr();
    for (const char* id : {"claude:first", "claude:second"}) {
        TaskRecord waiting{.id = id, .source = TaskSource::claude, .title = "t", .status = TaskStatus::waitingInput};
        (void)taskStore()->upsertTask(waiting, true);
    }
    const bool second = testsupport::runUntil(io, [&] { return !taskStore()->artifacts("claude:second").empty(); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(second);
    EXPECT_NE(err.find("自动开启远程操作失败："), std::string::npos) << err;
    EXPECT_TRUE(taskStore()->artifacts("claude:first").empty());
    run(host->shutdown());
}

// Where the identity offers previews, an agent's preview request is checked, shared through the
// tunnels and recorded on its task; sharing the same folder again replaces the first preview,
// and a task stops only its own.
TEST_F(OrchestrationPreviewTest, TheToolAPISharesChecksAndStopsPreviews) {
    withPreviews = true;
    withToolAPI = true;
    hostIdentity = HostIdentity::macOS();
    auto parts = assemble(CredentialLoad{relayCredentials()});
    run(host->start());
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return parts.parts.toolsConfiguration->get().has_value(); }));
    const std::string token = parts.parts.taskContexts->token("codex:t1");
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home / "site");
    std::ofstream(home / "site/index.html") << "<p>site</p>";
    std::ofstream(home / "notes.txt") << "notes";

    struct Refusal {
        std::string body;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {R"({"port":0})", "port 必须在 1–65535 之间：0"},
        {R"({"port":70000})", "port 必须在 1–65535 之间：70000"},
        {R"({"port":5173,"directory":"/tmp","command":"x"})", "port 与 directory 只能给一个"},
        {R"({"command":"npm run dev"})", "需要 port（正在运行的 dev server 端口）或 directory（静态文件目录）"},
        {R"({"directory":"/tmp","command":"npm run dev"})", "command 需要配 port，不能和 directory 一起用"},
        {R"({"directory":"site"})", "directory 必须是绝对路径：site"},
        {R"({"directory":"~/./notes.txt"})", "directory 不存在或不是目录：" + (home / "notes.txt").string()},
        // The store has no record of the task, so there is no folder to run the command in.
        {R"({"port":5173,"command":"npm run dev","cwd":"  "})", "command 需要 cwd（在哪个目录里运行）"},
        {R"({"port":5173,"command":"npm run dev","cwd":"rel"})", "cwd 必须是绝对路径：rel"},
        {R"({"port":"5173"})", "请求字段 port 的类型不对"},
        {R"({"port":5173,"command":"x","cwd":"/tmp","env":{"PATH":1}})", "请求字段 env.PATH 的类型不对"},
        {R"({"title":"t"})", "需要 port（正在运行的 dev server 端口）或 directory（静态文件目录）"},
    };
    for (const auto& refusal : refusals) {
        const Reply reply = post("/v1/share/preview", token, refusal.body);
        EXPECT_EQ(reply.status, 400) << refusal.body;
        EXPECT_EQ(reply.body["error"], refusal.error) << refusal.body;
    }
    EXPECT_TRUE(activeIds().empty());

    const Reply first = post("/v1/share/preview", token, R"({"directory":" ~/site/../site/. ","title":"  站点  "})");
    ASSERT_EQ(first.status, 200) << first.body.dump();
    const std::string firstId = first.body["artifact"]["id"];
    EXPECT_EQ(first.body["artifact"]["kind"], "preview");
    EXPECT_EQ(first.body["artifact"]["title"], "站点");
    EXPECT_EQ(ids(taskStore()->artifacts("codex:t1")), std::vector<std::string>{firstId});
    const Reply again = post("/v1/share/preview", token,
                             R"({"directory":")" + (home / "site").string() + R"(","title":"a\u001b[2Jb\u009bc\u007f"})");
    ASSERT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(again.body["artifact"]["title"], "a\uFFFD[2Jb\uFFFDc\uFFFD");
    const std::string secondId = again.body["artifact"]["id"];
    EXPECT_NE(secondId, firstId);
    EXPECT_EQ(ids(taskStore()->artifacts("codex:t1")), std::vector<std::string>{secondId});
    EXPECT_EQ(activeIds(), std::vector<std::string>{secondId}) << "the first preview was stopped";

    // Another task's preview is out of this task's reach.
    const std::string other = parts.parts.taskContexts->token("codex:t2");
    const Reply theirs = post("/v1/share/preview", other, R"({"directory":")" + (home / "site").string() + R"("})");
    ASSERT_EQ(theirs.status, 200) << theirs.body.dump();
    const std::string theirId = theirs.body["artifact"]["id"];
    const Reply refused = post("/v1/share/stop", token, R"({"id":")" + theirId + R"("})");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body["error"], "这个任务没有 id 为 " + theirId + " 的分享");

    const Reply stopped = post("/v1/share/stop", token, R"({"id":"  )" + secondId + R"( "})");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, nlohmann::json::object());
    EXPECT_TRUE(taskStore()->artifacts("codex:t1").empty());
    EXPECT_EQ(activeIds(), std::vector<std::string>{theirId});
    run(host->shutdown());
}

}  // namespace
}  // namespace wendro::testing
