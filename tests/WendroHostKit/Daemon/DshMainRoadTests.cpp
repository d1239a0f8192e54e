// DeepSeek Harness on the main road: the real `wendro daemon` with a stand-in `dsh` under the
// temporary HOME (the ACP SDK's example agent speaks for `dsh --profile acp`, and its wrapper
// writes dsh's session logs into ~/.dsh), the fixtures relay and the sealed fake phone.
#include "WendroHostKit/Daemon/DshDaemonOptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

json dshRow(const json& snapshot) {
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "dsh") return connector;
    return json();
}

auto hasStatus(const std::string& wanted) {
    return [wanted](const json& t) { return t["status"] == wanted; };
}

std::vector<std::string> texts(const json& messages, const std::string& role) {
    std::vector<std::string> out;
    for (const auto& message : messages["messages"])
        if (message["role"] == role) out.push_back(message["text"]);
    return out;
}

std::string desktopLog(const std::string& project) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return json{{"type", "session"}, {"id", "desk-1"}, {"cwd", project}, {"createdAt", now - 60'000}}.dump() + "\n" +
           json{{"type", "user/message"},
                {"seq", 1},
                {"time", now - 50'000},
                {"data", {{"source", {{"kind", "user"}}}, {"content", {{{"type", "text"}, {"text", "tidy the docs"}}}}}}}
               .dump() +
           "\n" +
           json{{"type", "assistant/message"},
                {"seq", 2},
                {"time", now - 40'000},
                {"data", {{"message", {{"id", "m1"}, {"content", {{{"type", "text"}, {"text", "Docs tidied."}}}}}}}}}
               .dump() +
           "\n" + json{{"type", "turn/end"}, {"seq", 3}, {"data", {{"reason", {{"kind", "completed"}}}}}}.dump() + "\n";
}

TEST(DshMainRoad, APhoneTaskRunsDshAndTheSessionsOnDiskAreListedAndRead) {
    DaemonHarness::Options options = dshDaemonOptions();
    options.files["home/project/README"] = "the project\n";
    // A session run at the computer before the daemon started.
    options.files["home/.dsh/sessions/de/desk-1/session.jsonl"] = desktopLog("/srv/docs");
    DaemonHarness daemon(options);
    const std::string project = (daemon.home() / "project").string();
    json snapshot = daemon.pairPhone();
    json row = dshRow(snapshot);
    ASSERT_FALSE(row.is_null()) << snapshot.dump();
    EXPECT_EQ(row.value("canStartTask", true), true) << row.dump();

    // The desktop session is listed and read back.
    json desk = daemon.waitPhoneTask("dsh:desk-1", [](const json& t) { return t["status"] == "completed"; });
    EXPECT_EQ(desk["origin"], "desktop");
    EXPECT_EQ(desk["projectPath"], "/srv/docs");
    json result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", "dsh:desk-1"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    EXPECT_EQ(texts(messages, "user"), std::vector<std::string>{"tidy the docs"});
    EXPECT_EQ(texts(messages, "agent"), std::vector<std::string>{"Docs tidied."});

    // A phone task runs `dsh --profile acp`, asks for an approval and finishes.
    result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "dsh"}, {"projectPath", project}, {"prompt", "hello"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    ASSERT_TRUE(id.starts_with("dsh:")) << id;
    json asking = daemon.waitPhoneTask(id, hasStatus("waitingApproval"));
    // The connector's own record while it runs; once its log is on disk the publication pass may
    // show the finished session from the log (origin desktop).
    EXPECT_EQ(asking["origin"], "watch");
    daemon.expectWrongApprovalRefused(id, "stale-99");
    result = daemon.command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json done = daemon.waitPhoneTask(id, hasStatus("completed"));
    EXPECT_NE(done["lastMessage"].get<std::string>().find("Perfect!"), std::string::npos) << done.dump();

    // Its session log is in the dsh home, and the phone reads the conversation.
    const std::string sessionId = id.substr(4);
    ASSERT_TRUE(daemon.waitUntil([&] {
        return std::filesystem::exists(daemon.home() / ".dsh/sessions" / sessionId.substr(0, 2) / sessionId / "session.jsonl");
    }));
    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    messages = daemon.waitPhoneEvent("taskMessages", 2)["taskMessages"];
    EXPECT_EQ(texts(messages, "user"), std::vector<std::string>{"hello"});
    ASSERT_EQ(texts(messages, "agent").size(), 1u) << messages.dump();
    EXPECT_NE(texts(messages, "agent")[0].find("Perfect!"), std::string::npos);

    // Both stay listed after the next passes of the connector's loop.
    json again = daemon.waitPhoneTask(id, [](const json& t) { return t["controllable"] == true; });
    EXPECT_EQ(again["status"], "completed");
    EXPECT_EQ(again["origin"], "watch") << "a phone task stays the phone's once its log is read";
    auto fresh = DaemonHarness::snapshotTask(daemon.freshSnapshot(), id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["origin"], "watch") << fresh->dump();
    EXPECT_EQ((*DaemonHarness::snapshotTask(daemon.freshSnapshot(), "dsh:desk-1"))["origin"], "desktop");
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

TEST(DshMainRoad, WithoutDshTheDaemonReportsNoDeepSeekHarnessTasks) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    DaemonHarness daemon(options);
    json row = dshRow(daemon.pairPhone());
    if (!row.is_null()) {
        EXPECT_EQ(row.value("canStartTask", true), false) << row.dump();
    }
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
