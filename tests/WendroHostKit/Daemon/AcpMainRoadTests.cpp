// ACP agents on the main road: the real `wendro daemon` with the ACP SDK's example agent as a
// manifest agent and the real opencode program as the built-in one, the fixtures relay and the
// sealed fake phone.
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroHostKit/Daemon/AgentDaemonOptions.hpp"
#include "WendroHostKit/DaemonHarness.hpp"
#include "WendroHostKit/HostKitTestSupport.hpp"

#include "Support/FakeChatAPI.hpp"
#include "Support/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

std::string exampleAgent() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) +
                             "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    if (!std::filesystem::exists(path))
        throw std::runtime_error("the ACP SDK example agent is missing: run scripts/setup --test");
    return path;
}

struct AcpMainRoad : ::testing::Test {
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;
    json snapshot;

    void SetUp() override {
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.files["home/.wendro/agents/example.json"] =
            json{{"id", "example"}, {"name", "Example agent"}, {"command", "/usr/bin/node"}, {"args", {exampleAgent()}}}.dump();
        options.files["home/project/README"] = "the project\n";
        daemon = std::make_unique<DaemonHarness>(options);
        project = (daemon->home() / "project").string();
        snapshot = daemon->pairPhone();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    json waitTask(const std::string& id, const std::function<bool(const json&)>& ready) {
        return daemon->waitPhoneTask(id, ready);
    }
    static auto status(const std::string& wanted) {
        return [wanted](const json& t) { return t["status"] == wanted; };
    }
};

// The phone stops a live turn: once the turn has ended it reads interrupted, whatever stop
// reason the agent gave, and no "done" notice came for it.
void expectStoppedFromThePhone(DaemonHarness& daemon, const std::string& id) {
    json result = daemon.command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    const json ended = daemon.waitPhoneTaskSeen(
        id, [](const json& t) { return t["status"] != "running" && t["status"] != "waitingApproval"; });
    EXPECT_EQ(ended["status"], "interrupted") << ended.dump();
    // A notice of that end goes out before this later snapshot.
    const auto fresh = DaemonHarness::snapshotTask(daemon.freshSnapshot(), id);
    ASSERT_TRUE(fresh) << daemon.log();
    EXPECT_EQ((*fresh)["status"], "interrupted") << fresh->dump();
    for (const auto& notify : daemon.phoneEvents("notify")) {
        if (notify["notify"].value("taskId", "") == id) {
            EXPECT_NE(notify["notify"]["category"], "TASK_DONE") << notify.dump();
        }
    }
}

TEST_F(AcpMainRoad, APhoneTaskWaitsForThePhonesApprovalAndAnInterruptEndsATurn) {
    // The agent's row offers tasks from the phone.
    json agentRow;
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "acp" && connector.value("connectorId", "") == "example") agentRow = connector;
    ASSERT_FALSE(agentRow.is_null()) << snapshot.dump();
    EXPECT_EQ(agentRow["displayName"], "Example agent");
    EXPECT_EQ(agentRow.value("canStartTask", true), true) << agentRow.dump();  // absent: it can
    EXPECT_EQ(agentRow["enabled"], true);

    json result = daemon->command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "acp"}, {"connectorId", "example"}, {"projectPath", project}, {"prompt", "hello"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    ASSERT_TRUE(id.starts_with("acp:example:")) << id;

    json asking = waitTask(id, status("waitingApproval"));
    // The agent's process is its own, not a Codex app-server.
    EXPECT_NE(daemon->log().find("[wendro.agent:acp] INFO: node pid="), std::string::npos) << daemon->log();
    EXPECT_EQ(daemon->log().find("codex app-server pid="), std::string::npos) << daemon->log();
    EXPECT_EQ(asking["pendingRequest"]["id"], "call_2");
    EXPECT_EQ(asking["pendingRequest"]["kind"], "fileChange");
    EXPECT_EQ(asking["pendingRequest"]["summary"], "Modifying critical configuration file");
    EXPECT_EQ(asking["pendingRequest"]["questions"][0]["options"][0]["label"], "Allow this change");
    daemon->expectWrongApprovalRefused(id, "call_99");
    result = daemon->command(
        {{"kind", "approve"}, {"approve", {{"taskId", id}, {"requestId", "call_2"}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json done = waitTask(id, status("completed"));
    EXPECT_NE(done["lastMessage"].get<std::string>().find("Perfect!"), std::string::npos) << done.dump();
    EXPECT_EQ(done["origin"], "watch");
    EXPECT_EQ(done["title"], "hello");

    // A second turn, interrupted from the phone.
    result = daemon->command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "again"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    waitTask(id, status("running"));
    result = daemon->command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    waitTask(id, status("interrupted"));

    // The phone reads the conversation.
    result = daemon->command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon->waitPhoneEvent("taskMessages")["taskMessages"];
    std::vector<std::string> users;
    for (const auto& message : messages["messages"])
        if (message["role"] == "user") users.push_back(message["text"]);
    EXPECT_EQ(users, (std::vector<std::string>{"hello", "again"}));
}

// The example agent ends a turn whose approval was cancelled with "end_turn".
TEST_F(AcpMainRoad, ATurnStoppedWhileItWaitsForTheApprovalReadsInterrupted) {
    json result = daemon->command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "acp"}, {"connectorId", "example"}, {"projectPath", project}, {"prompt", "hello"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    waitTask(id, status("waitingApproval"));
    expectStoppedFromThePhone(*daemon, id);
}

// The hub follows the manifest folder while the daemon runs, and finds the real opencode
// program under the temporary HOME through the built-in registry.

// The agent's row in a snapshot, or null.
json acpRow(const json& snapshot, const std::string& id) {
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "acp" && connector.value("connectorId", "") == id) return connector;
    return json();
}

json latestSnapshot(const DaemonHarness& daemon) { return daemon.phoneEvents("snapshot").back()["snapshot"]; }

auto hasStatus(const std::string& wanted) {
    return [wanted](const json& t) { return t["status"] == wanted; };
}

using testsupport::writeFile;

TEST(AcpHubMainRoad, TheDaemonFollowsManifestsAddedEditedBrokenAndRemoved) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/project/README"] = "the project\n";
    DaemonHarness daemon(options);
    const std::string project = (daemon.home() / "project").string();
    const auto agents = daemon.home() / ".wendro/agents";
    json snapshot = daemon.pairPhone();
    EXPECT_TRUE(acpRow(snapshot, "example").is_null());
    ASSERT_TRUE(std::filesystem::is_directory(agents));  // made by the watcher

    auto manifest = [&](const std::string& name) {
        return json{{"id", "example"}, {"name", name}, {"command", "/usr/bin/node"}, {"args", {exampleAgent()}}}.dump();
    };
    auto rowNamed = [&](const std::string& name) {
        return [&daemon, name] {
            if (daemon.phoneEvents("snapshot").empty()) return false;
            json row = acpRow(latestSnapshot(daemon), "example");
            return !row.is_null() && row["displayName"] == name;
        };
    };
    writeFile(agents / "example.json", manifest("First"));
    ASSERT_TRUE(daemon.waitUntil(rowNamed("First"))) << daemon.log();

    // Two quick edits: only the last applies.
    writeFile(agents / "example.json", manifest("Second"));
    writeFile(agents / "example.json", manifest("Third"));
    ASSERT_TRUE(daemon.waitUntil(rowNamed("Third"))) << daemon.log();
    for (const auto& event : daemon.phoneEvents("snapshot")) {
        const json row = acpRow(event["snapshot"], "example");
        EXPECT_TRUE(row.is_null() || row["displayName"] != "Second") << row.dump();
    }

    // A broken manifest gives its reason; the good one stays.
    writeFile(agents / "broken.json", "{");
    ASSERT_TRUE(daemon.waitForLog("broken.json rejected: 不是合法的清单 JSON（至少要有 id 和 name）")) << daemon.log();

    // A phone task on the agent that came in while the daemon ran.
    json result = daemon.command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "acp"}, {"connectorId", "example"}, {"projectPath", project}, {"prompt", "hello"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    json asking = daemon.waitPhoneTask(id, hasStatus("waitingApproval"));
    result = daemon.command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTask(id, hasStatus("completed"));

    // Removed: its row goes, and a command for it is refused.
    std::filesystem::remove(agents / "example.json");
    ASSERT_TRUE(daemon.waitUntil([&] { return acpRow(latestSnapshot(daemon), "example").is_null(); })) << daemon.log();
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "again"}}}});
    EXPECT_EQ(result["ok"], false) << result.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

TEST(AcpHubMainRoad, OpenCodeUnderTheHomeFolderIsTheBuiltInAgentAndRunsAPhoneTask) {
    testsupport::FakeChatAPI api;
    DaemonHarness daemon(openCodeDaemonOptions(api));
    const std::string project = (daemon.home() / "project").string();

    json snapshot = daemon.pairPhone();
    ASSERT_TRUE(daemon.waitUntil([&] { return !acpRow(latestSnapshot(daemon), "opencode").is_null(); })) << daemon.log();
    json row = acpRow(latestSnapshot(daemon), "opencode");
    EXPECT_EQ(row["displayName"], "OpenCode");
    EXPECT_EQ(row["enabled"], true);
    EXPECT_EQ(row.value("canStartTask", true), true) << row.dump();

    json result = daemon.command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "acp"}, {"connectorId", "opencode"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    EXPECT_TRUE(id.starts_with("acp:opencode:ses_")) << id;
    json done = daemon.waitPhoneTask(id, hasStatus("completed"));
    EXPECT_EQ(done["lastMessage"], "Hello from the fake model.") << done.dump();

    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    std::vector<std::string> texts;
    const json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"]["messages"];
    for (const auto& message : messages) texts.push_back(message["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"say hi", "Hello from the fake model."}));
    EXPECT_TRUE(std::filesystem::exists(daemon.root() / "data/opencode/opencode.db"));

    // A follow-up once the turn is over goes through OpenCode's own records, and so does the
    // transcript after it. Its turn is over once the task ran again and then completed: one more
    // completed state alone may still be the first turn's (OpenCode's records of a turn change
    // after it ends, and the phone hears of each change).
    const std::size_t from = daemon.phoneEvents("taskUpdated").size();
    auto statusesSince = [&] {
        std::vector<std::string> statuses;
        const auto events = daemon.phoneEvents("taskUpdated");
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i]["task"]["id"] == id) statuses.push_back(events[i]["task"]["status"]);
        return statuses;
    };
    auto followUpDone = [&] {
        const auto statuses = statusesSince();
        const auto ran = std::find(statuses.begin(), statuses.end(), "running");
        return ran != statuses.end() && std::find(ran, statuses.end(), "completed") != statuses.end();
    };
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "once more"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    ASSERT_TRUE(daemon.waitUntil(followUpDone)) << ::testing::PrintToString(statusesSince()) << daemon.log();
    const auto before = daemon.phoneEvents("taskMessages").size();
    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    texts.clear();
    const json again = daemon.waitPhoneEvent("taskMessages", before + 1);
    for (const auto& message : again["taskMessages"]["messages"]) texts.push_back(message["text"]);
    ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(texts) << ::testing::PrintToString(statusesSince());
    EXPECT_EQ(texts[2], "once more");
    EXPECT_EQ(daemon.log().find("SQLite error"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// OpenCode stopped from the phone while its model never answers (it retries), and while the model
// is in the middle of an answer.
TEST(AcpHubMainRoad, AnOpenCodeTurnStoppedFromThePhoneReadsInterrupted) {
    struct Case {
        std::string prompt;
        int asks;  // the requests the model has had when the phone stops the turn
    };
    // A second ask of the model that never answers: OpenCode is retrying it.
    for (const auto& [prompt, asks] : {Case{"[unavailable] take your time", 2}, Case{"[hold] take your time", 1}}) {
        SCOPED_TRACE(prompt);
        testsupport::FakeChatAPI api;
        DaemonHarness daemon(openCodeDaemonOptions(api));
        const std::string project = (daemon.home() / "project").string();
        daemon.pairPhone();
        ASSERT_TRUE(daemon.waitUntil([&] { return !acpRow(latestSnapshot(daemon), "opencode").is_null(); })) << daemon.log();
        json result = daemon.command(
            {{"kind", "startTask"},
             {"startTask", {{"source", "acp"}, {"connectorId", "opencode"}, {"projectPath", project}, {"prompt", prompt}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        // OpenCode drops a cancel that comes before its turn has asked the model.
        for (int ask = 0; ask < asks; ++ask) ASSERT_TRUE(api.waitHeld()) << daemon.log();
        testsupport::outwaitOpenCodesIdleConnections();
        expectStoppedFromThePhone(daemon, result["taskId"]);
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    }
}

// A run of `opencode` at the computer, seen on the phone: the reader has read OpenCode's
// database since everything written before it.
bool openCodeAtTheComputer(DaemonHarness& daemon, const testsupport::FakeChatAPI& api) {
    std::set<std::string> before;
    for (const auto& event : daemon.phoneEvents("taskUpdated"))
        if (event["task"]["origin"] == "desktop") before.insert(event["task"].value("id", ""));
    auto environment = testsupport::openCodeEnvironment(daemon.home().string(), api);
    environment["XDG_CONFIG_HOME"] = (daemon.root() / "cfg").string();
    environment["XDG_DATA_HOME"] = (daemon.root() / "data").string();
    environment["PATH"] = "/usr/bin:/bin";
    SpawnOptions run;
    run.executable = testsupport::openCodeProgram();
    run.arguments = {"run", "typed at the desk"};
    run.environment = environment;
    run.workingDirectory = (daemon.home() / "project").string();
    run.stdinMode = ChildStdio::null();
    const auto ran = testsupport::runIntoFile(run, daemon.root() / "opencode-run.out");
    if (!ran.exit.success()) {
        ADD_FAILURE() << "opencode run at the computer ended with " << exitWording(ran.exit) << ", saying:\n"
                      << ran.out << daemon.failureLog();
        return false;
    }
    return daemon.waitUntil([&] {
        for (const auto& event : daemon.phoneEvents("taskUpdated"))
            if (event["task"]["origin"] == "desktop" && !before.count(event["task"].value("id", ""))) return true;
        return false;
    });
}

// `wendro agent check opencode --prompt` talks to OpenCode in a scratch folder; the session OpenCode
// keeps of it is the check's, and the phone lists no task of it.
TEST(AcpHubMainRoad, AnAgentCheckLeavesNoTaskBehind) {
    testsupport::FakeChatAPI api;
    DaemonHarness daemon(openCodeDaemonOptions(api));
    daemon.pairPhone();
    ASSERT_TRUE(daemon.waitUntil([&] { return !acpRow(latestSnapshot(daemon), "opencode").is_null(); })) << daemon.log();

    auto environment = testsupport::openCodeEnvironment(daemon.home().string(), api);
    for (const auto& [key, value] : daemon.commandLineEnvironment()) environment[key] = value;
    auto check = hostkittest::runWendro({"agent", "check", "opencode", "--prompt", "say hi"}, environment, daemon.root());
    ASSERT_EQ(check.exit, (ProcessExit{true, 0})) << check.out << check.err;
    ASSERT_TRUE(openCodeAtTheComputer(daemon, api)) << daemon.log();
    const json snapshot = daemon.freshSnapshot();
    for (const auto& task : snapshot["tasks"])
        EXPECT_EQ(task.value("projectPath", "").find("wendro-check-"), std::string::npos) << task.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A writer that holds OpenCode's database (SQLite's own exclusive lock) is waited out, as every
// agent database the host reads: the scans log no failure, and the phone keeps the session.
TEST(AcpHubMainRoad, ADatabaseAWriterHoldsIsWaitedOut) {
    testsupport::FakeChatAPI api;
    DaemonHarness::Options options = openCodeDaemonOptions(api);
    options.environment["WENDRO_LOG_DEBUG"] = "1";  // the scans' word that they wait
    DaemonHarness daemon(options);
    daemon.pairPhone();
    // Two first starts of opencode on one new database race each other: the run at the computer
    // comes once the daemon's opencode is up, as a user's would.
    ASSERT_TRUE(daemon.waitUntil([&] { return !acpRow(latestSnapshot(daemon), "opencode").is_null(); })) << daemon.log();
    ASSERT_TRUE(openCodeAtTheComputer(daemon, api)) << daemon.log();

    std::optional<SQLiteDatabase> writer(std::in_place, (daemon.root() / "data/opencode/opencode.db").string(), false);
    writer->execute("PRAGMA busy_timeout = 60000; PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
    const auto count = [&](const std::string& text) {
        const std::string log = daemon.log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(daemon.waitUntil([&] { return count("opencode store busy") >= 3 || count("scan failed") > 0; }))
        << daemon.log();
    EXPECT_EQ(count("scan failed"), 0u) << daemon.log();
    writer->execute("COMMIT;");
    writer.reset();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
