// The real `wendro daemon` driving OpenClaw from the phone: chats against the real
// `openclaw gateway` (from tests/agents, under the node 24 it needs) on loopback with a fake
// Responses API, and command approvals against the scripted gateway of tests/fixtures, since the
// real one refuses to wait for an approval of a run that no interactive surface started.
#include "WendroHostKit/Daemon/OpenClawGatewayRun.hpp"
#include "WendroHostKit/DaemonHarness.hpp"
#include "Support/TempFolder.hpp"

#include "WendroConnectors/OpenClaw/ScriptedGateway.hpp"
#include "Support/FakeResponsesAPI.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using openclawrun::agents;
using openclawrun::node24;
using openclawrun::openClawScript;

class OpenClawMainRoad : public ::testing::Test {
protected:
    // Pairs the phone, switches OpenClaw on and waits for the connection to the gateway.
    void connect(DaemonHarness& daemon) {
        daemon.pairPhone();
        json result = daemon.command({{"kind", "setConnectorEnabled"},
                                      {"setConnectorEnabled", {{"connector", "openclaw"}, {"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump();
        ASSERT_TRUE(daemon.waitForLog("已连上 OpenClaw Gateway")) << daemon.log();
    }
};

auto status(const std::string& wanted) {
    return [wanted](const json& t) { return t["status"] == wanted; };
}

TEST_F(OpenClawMainRoad, APhoneChatRunsOnTheRealGateway) {
    ASSERT_TRUE(fs::exists(openClawScript) && fs::exists(node24))
        << "the real OpenClaw and its node 24 are missing: scripts/test installs them into tests/agents (" << agents << ")";
    testsupport::FakeResponsesAPI model("fake_openclaw_model.py");
    const testsupport::TempFolder scratch("wendro-openclaw");
    const fs::path& folder = scratch.path();
    // OpenClaw's agents work in its workspace: this client's scopes may not name another folder
    // ("sessions.create" with a "cwd" needs operator.admin), so the phone's folder is that one.
    const fs::path workspace = folder / "workspace";
    fs::create_directories(workspace);
    RealOpenClawGateway gateway(folder, workspace, model.port(), "main-road-token");
    ASSERT_TRUE(gateway.waitUntilReady()) << gateway.log();

    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.openclaw/openclaw.json"] =
        daemonOpenClawConfig(gateway.port, "main-road-token", workspace.string());
    DaemonHarness daemon(options);
    connect(daemon);

    const std::string work = workspace.string();
    json result = daemon.command({{"kind", "startTask"},
                                  {"startTask", {{"source", "openclaw"}, {"projectPath", work}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log() << gateway.log();
    const std::string id = result["taskId"];
    ASSERT_EQ(id.rfind("openclaw:agent:main:", 0), 0u) << id;
    json task = daemon.waitPhoneTaskSeen(id, [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "") == "Fake model heard: say hi";
    });
    EXPECT_EQ(task["origin"], "watch");
    EXPECT_EQ(task["projectPath"], work);
    EXPECT_EQ(task["controllable"], true);

    // The transcript comes from the gateway's chat history.
    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    EXPECT_EQ(messages["taskId"], id);
    std::vector<std::string> texts;
    for (const auto& message : messages["messages"]) texts.push_back(message["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"say hi", "Fake model heard: say hi"})) << messages.dump();

    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "once more"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "") == "Fake model heard: once more";
    });

    // A reply the model keeps open, stopped from the phone.
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "hold"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, status("running"));
    result = daemon.command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, status("interrupted"));

    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

TEST_F(OpenClawMainRoad, ACommandApprovalIsAnsweredFromThePhone) {
    ScriptedGateway gateway(R"({"script":"approval","token":"scripted-token"})");
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.openclaw/openclaw.json"] = daemonOpenClawConfig(gateway.port, "scripted-token");
    options.files["home/work/README"] = "a project\n";
    DaemonHarness daemon(options);
    connect(daemon);
    auto connects = gateway.requests("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(*connects[0].valueAtPath({"params", "auth", "token"})->stringValue(), "scripted-token");
    EXPECT_EQ(*connects[0].valueAtPath({"params", "client", "platform"})->stringValue(), "linux");

    const std::string work = (daemon.home() / "work").string();
    json result = daemon.command({{"kind", "startTask"},
                                  {"startTask", {{"source", "openclaw"}, {"projectPath", work}, {"prompt", "run: touch x"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    json task = daemon.waitPhoneTaskSeen(id, status("waitingApproval"));
    const json& request = task["pendingRequest"];
    EXPECT_EQ(request["kind"], "command");
    EXPECT_EQ(request["summary"], "touch x");
    EXPECT_EQ(request["detail"], "目录：/tmp");
    EXPECT_EQ(request["questions"][0]["id"], "scope");
    EXPECT_EQ(request["questions"][0]["options"][1]["label"], "以后都允许");

    // A session at the computer waits for an approval too; it cannot be answered from the phone's task.
    gateway.sendEvent("sessions.changed", R"({"session":{"key":"agent:main:other","label":"at the desk"}})");
    gateway.sendEvent("exec.approval.requested",
                      R"({"id":"foreign-1","request":{"command":"rm -rf /","sessionKey":"agent:main:other"}})");
    json other = daemon.waitPhoneTaskSeen("openclaw:agent:main:other", status("waitingApproval"));
    EXPECT_EQ(other["origin"], "desktop");
    EXPECT_EQ(other["title"], "at the desk");
    daemon.expectWrongApprovalRefused(id, "foreign-1");

    result = daemon.command({{"kind", "approve"},
                             {"approve", {{"taskId", id},
                                          {"requestId", request["id"]},
                                          {"decision", "allow"},
                                          {"answers", {{"scope", {"以后都允许"}}}}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    task = daemon.waitPhoneTaskSeen(id, status("completed"));
    EXPECT_EQ(task["lastMessage"], "Decision: allow-always");
    EXPECT_FALSE(task.contains("pendingRequest"));
    auto resolves = gateway.requests("exec.approval.resolve");
    ASSERT_EQ(resolves.size(), 1u) << "the foreign approval was never sent";
    EXPECT_EQ(resolves[0]["params"]->serialized(), R"({"decision":"allow-always","id":"approval-1"})");

    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

}  // namespace
}  // namespace wendro::testing
