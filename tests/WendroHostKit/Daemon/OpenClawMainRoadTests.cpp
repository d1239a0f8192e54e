// The real `wendro daemon` driving OpenClaw from the phone: chats against the real
// `openclaw gateway` (from tests/agents, under the node 24 it needs) on loopback with a fake
// Responses API, and command approvals against the scripted gateway of tests/fixtures, since the
// real one refuses to wait for an approval of a run that no interactive surface started.
#include "WendroConnectors/OpenClaw/ScriptedGateway.hpp"
#include "WendroHostKit/Daemon/OpenClawGatewayRun.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/FakeResponsesAPI.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using openclawrun::agents;
using openclawrun::node24;
using openclawrun::openClawScript;

// A daemon without any openclaw program on its PATH, its configuration naming the scripted gateway.
DaemonHarness::Options scriptedOptions(const ScriptedGateway& gateway) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/.openclaw/openclaw.json"] = daemonOpenClawConfig(gateway.port, "scripted-token");
    return options;
}

class OpenClawMainRoad : public ::testing::Test {
protected:
    // Pairs the phone, switches OpenClaw on and waits for the connection to the gateway.
    void connect(DaemonHarness& daemon) {
        daemon.pairPhone();
        json result = daemon.command(
            {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "openclaw"}, {"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump();
        ASSERT_TRUE(daemon.waitForLog("已连上 OpenClaw Gateway")) << daemon.failureLog();
    }
};

auto status(const std::string& wanted) {
    return [wanted](const json& t) { return t["status"] == wanted; };
}

// Every state of the task the phone opened, from its `from`th event on, in order.
std::vector<json> taskStates(const DaemonHarness& daemon, const std::string& id, std::size_t from = 0) {
    std::vector<json> states;
    const auto events = daemon.phoneEvents();
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].contains("task") && events[i]["task"].value("id", "") == id) states.push_back(events[i]["task"]);
    return states;
}

std::string brief(const json& state) { return state.value("status", "") + " \"" + state.value("lastMessage", "") + "\""; }

// The states from the first one `from` on, each as its status and last message.
std::vector<std::string> statesFrom(const std::vector<json>& states, const std::function<bool(const json&)>& from) {
    std::vector<std::string> out;
    for (const json& state : states)
        if (!out.empty() || from(state)) out.push_back(brief(state));
    return out;
}

json openClawRow(const json& snapshot) {
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "openclaw") return connector;
    return json();
}

std::int64_t millisecondsNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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
    options.files["home/.openclaw/openclaw.json"] = daemonOpenClawConfig(gateway.port, "main-road-token", workspace.string());
    options.peerLogs["the OpenClaw gateway"] = gateway.logFile;
    DaemonHarness daemon(options);
    connect(daemon);

    const std::string work = workspace.string();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "openclaw"}, {"projectPath", work}, {"prompt", "say hi"}}}});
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

    const std::size_t beforeFollowUp = daemon.phoneEvents().size();
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "once more"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "") == "Fake model heard: once more";
    });
    // The gateway's session changes that come after a chat's final event are older than it
    // (the run still going, the prompt as preview): the finished task stays as it ended.
    const auto firstAnswer = [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "") == "Fake model heard: say hi";
    };
    const auto untilFollowUp = statesFrom(taskStates(daemon, id, 0), firstAnswer);
    const auto afterFollowUp = taskStates(daemon, id, beforeFollowUp);
    for (std::size_t i = 0; i + afterFollowUp.size() < untilFollowUp.size(); ++i)
        EXPECT_EQ(untilFollowUp[i], "completed \"Fake model heard: say hi\"") << i;
    for (const json& state : taskStates(daemon, id))
        EXPECT_FALSE(state["status"] == "completed" &&
                     (state.value("lastMessage", "") == "say hi" || state.value("lastMessage", "") == "once more"))
            << brief(state);

    // A folder outside OpenClaw's workspace: the task runs in the workspace, and its transcript
    // still says so once the answer is its last message.
    const fs::path elsewhere = folder / "elsewhere";
    fs::create_directories(elsewhere);
    result = daemon.command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "openclaw"}, {"projectPath", elsewhere.string()}, {"prompt", "where"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string moved = result["taskId"];
    task = daemon.waitPhoneTaskSeen(moved, [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "") == "Fake model heard: where";
    });
    EXPECT_EQ(task["projectPath"], work);
    const std::string notice = "OpenClaw 不能在 " + elsewhere.string() + " 里运行，这个任务改在它的工作区运行：" + work;
    const std::size_t beforeFetch = daemon.phoneEvents("taskMessages").size();
    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", moved}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    messages = daemon.waitPhoneEvent("taskMessages", beforeFetch + 1)["taskMessages"];
    EXPECT_EQ(messages["taskId"], moved);
    texts.clear();
    for (const auto& message : messages["messages"]) texts.push_back(message["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{notice, "where", "Fake model heard: where"})) << messages.dump();

    // A reply the model keeps open, stopped from the phone.
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "hold"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, status("running"));
    result = daemon.command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, status("interrupted"));

    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

TEST_F(OpenClawMainRoad, AGatewayIsOfferedForTasksWithoutAnOpenClawProgramOnThePath) {
    ScriptedGateway gateway(R"({"token":"scripted-token"})");
    DaemonHarness daemon(scriptedOptions(gateway));
    connect(daemon);
    json row = openClawRow(daemon.freshSnapshot());
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["available"], true) << row.dump();
    EXPECT_EQ(row.value("canStartTask", true), true) << row.dump();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "openclaw"}, {"projectPath", ""}, {"prompt", "hi"}}}});
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

// What the real gateway sends after a chat's final event (seen from the version under
// tests/agents, replayed here in its order since the real one cannot be made to send it on cue):
// changes stamped before the end that still show the run and the prompt, then one stamped after
// it whose preview is still the prompt.
TEST_F(OpenClawMainRoad, LateSessionChangesDoNotTakeAFinishedTaskBack) {
    ScriptedGateway gateway(R"({"token":"scripted-token"})");
    DaemonHarness daemon(scriptedOptions(gateway));
    connect(daemon);
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "openclaw"}, {"projectPath", ""}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    const std::string id = result["taskId"];
    const std::string key = id.substr(std::string("openclaw:").size());
    daemon.waitPhoneTaskSeen(id, status("running"));

    const std::int64_t end = millisecondsNow();
    auto change = [&](std::int64_t ts, const std::string& status, bool active, const std::string& preview) {
        gateway.sendEvent("sessions.changed", json{{"ts", ts},
                                                   {"sessionKey", key},
                                                   {"session",
                                                    {{"key", key},
                                                     {"updatedAt", end + 30},
                                                     {"status", status},
                                                     {"hasActiveRun", active},
                                                     {"lastMessagePreview", preview}}}}
                                                  .dump());
    };
    // Each replay ends with a change of another session: once the phone has that, it has all before.
    int markers = 0;
    auto settle = [&] {
        const std::string marker = "agent:main:marker-" + std::to_string(++markers);
        gateway.sendEvent("sessions.changed", json{{"session", {{"key", marker}}}}.dump());
        daemon.waitPhoneTask("openclaw:" + marker, [](const json&) { return true; });
    };
    gateway.sendEvent(
        "chat",
        json{{"sessionKey", key},
             {"runId", "run-1"},
             {"state", "final"},
             {"message",
              {{"role", "assistant"}, {"timestamp", end}, {"content", {{{"type", "text"}, {"text", "Heard: say hi"}}}}}}}
            .dump());
    change(end - 40, "running", true, "say hi");
    change(end - 10, "running", true, "say hi");
    change(end + 150, "done", false, "say hi");
    settle();
    const auto ended = statesFrom(taskStates(daemon, id), status("completed"));
    ASSERT_FALSE(ended.empty());
    for (const std::string& state : ended) EXPECT_EQ(state, "completed \"Heard: say hi\"");

    // A run begun after the end (at the computer) is news; its own end again outlasts the older changes.
    std::size_t from = daemon.phoneEvents().size();
    change(end + 1000, "running", true, "Heard: say hi");
    settle();
    EXPECT_EQ(brief(*daemon.taskSince(from, id)), "running \"Heard: say hi\"");
    gateway.sendEvent("chat", json{{"sessionKey", key}, {"runId", "run-2"}, {"state", "aborted"}}.dump());
    change(end + 900, "running", true, "again");
    change(end + 1000, "running", true, "again");
    settle();
    EXPECT_EQ(brief(*daemon.phoneTask(id)), "interrupted \"Heard: say hi\"");
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

TEST_F(OpenClawMainRoad, ACommandApprovalIsAnsweredFromThePhone) {
    ScriptedGateway gateway(R"({"script":"approval","token":"scripted-token"})");
    DaemonHarness::Options options = scriptedOptions(gateway);
    options.files["home/work/README"] = "a project\n";
    DaemonHarness daemon(options);
    connect(daemon);
    auto connects = gateway.requests("connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(*connects[0].valueAtPath({"params", "auth", "token"})->stringValue(), "scripted-token");
    EXPECT_EQ(*connects[0].valueAtPath({"params", "client", "platform"})->stringValue(), "linux");

    const std::string work = (daemon.home() / "work").string();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "openclaw"}, {"projectPath", work}, {"prompt", "run: touch x"}}}});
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
    // An approve naming a request another task waits on says so, whatever agent the named task has.
    json refused = daemon.expectWrongApprovalRefused(id, "foreign-1");
    EXPECT_EQ(refused["error"], "审批请求 foreign-1 属于另一个任务，不是 " + id) << refused.dump();
    for (const std::string named : {"openclaw:agent:main:other", "claude:s1", "codex:t1", "acp:opencode:s1", "dsh:s1"}) {
        const std::string wanted = named == "openclaw:agent:main:other" ? "approval-1" : "foreign-1";
        json answer = daemon.command(
            {{"kind", "approve"}, {"approve", {{"taskId", named}, {"requestId", wanted}, {"decision", "allow"}}}});
        EXPECT_EQ(answer["error"], "审批请求 " + wanted + " 属于另一个任务，不是 " + named) << answer.dump();
    }
    EXPECT_EQ(daemon.phoneTask(id)->at("status"), "waitingApproval");

    result = daemon.command(
        {{"kind", "approve"},
         {"approve",
          {{"taskId", id}, {"requestId", request["id"]}, {"decision", "allow"}, {"answers", {{"scope", {"以后都允许"}}}}}}});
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
