// Hermes on the main road: the real `wendro daemon` with the stand-in hermes of tests/fixtures
// (Hermes itself is published on PyPI only, which these machines cannot reach), the fixtures
// relay and the sealed fake phone. The stand-in speaks Hermes' stream-JSON and keeps its sessions
// in ~/.hermes/state.db, which the daemon reads back.
#include "WendroHostKit/Daemon/AgentDaemonOptions.hpp"
#include "WendroHostKit/DaemonHarness.hpp"
#include "Support/Files.hpp"
#include "Support/ProcessTable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

// The stand-in hermes where a user's install puts it, and a project folder.
DaemonHarness::Options hermesMachine() {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/hermes"] = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes";
    options.files["home/project/README"] = "the project\n";
    return options;
}

TEST(HermesMainRoad, APhoneTaskRunsHermesAndItsStateDatabaseIsReadBack) {
    DaemonHarness::Options options = hermesMachine();
    DaemonHarness daemon(options);
    const std::string project = (daemon.home() / "project").string();
    daemon.pairPhone();

    const auto task = [&](const std::string& id) { return daemon.phoneTask(id); };
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    ASSERT_TRUE(id.starts_with("hermes:")) << id;
    ASSERT_TRUE(daemon.waitUntil([&] {
        auto t = task(id);
        return t && (*t)["status"] == "completed" && (*t)["lastMessage"] == "Echo: say hi";
    })) << daemon.log();
    EXPECT_EQ((*task(id))["projectPath"], project);

    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "-v"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    EXPECT_EQ(result["taskId"], id);
    ASSERT_TRUE(daemon.waitUntil([&] {
        auto t = task(id);
        return t && (*t)["status"] == "completed" && (*t)["lastMessage"] == "Echo: -v";
    })) << daemon.log();

    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    std::vector<std::string> texts;
    for (const auto& message : messages["messages"]) texts.push_back(message["text"]);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"say hi", "terminal: ls -la", "Echo: say hi", "-v", "terminal: ls -la", "Echo: -v"}));

    // A session run at the computer shows up through the state database.
    SpawnOptions run;
    run.executable = options.links["home/.local/bin/hermes"];
    run.arguments = {"chat", "-q", "typed here", "--format", "stream-json", "--in", project};
    run.environment = std::map<std::string, std::string>{{"HOME", daemon.home().string()}, {"PATH", "/usr/bin:/bin"}};
    run.stdoutMode = ChildStdio::null();
    ASSERT_TRUE(PlatformProcess::spawn(run).wait().success());
    ASSERT_TRUE(daemon.waitUntil([&] {
        for (const auto& event : daemon.phoneEvents("taskUpdated"))
            if (event["task"]["origin"] == "desktop" && event["task"]["title"] == "typed here") return true;
        return false;
    })) << daemon.log();
    // That pass read the phone's session from the database too: it stays the phone's task.
    EXPECT_EQ((*task(id))["origin"], "watch") << task(id)->dump();
    EXPECT_EQ((*task(id))["controllable"], true);
    auto fresh = DaemonHarness::snapshotTask(daemon.freshSnapshot(), id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["origin"], "watch") << fresh->dump();
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "again"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    ASSERT_TRUE(daemon.waitUntil([&] {
        auto t = task(id);
        return t && (*t)["status"] == "completed" && (*t)["lastMessage"] == "Echo: again";
    })) << daemon.log();

    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A hermes that fails on start, after it named the session and before it recorded anything: its
// error output, without its colours, is why.
TEST(HermesMainRoad, ARunThatFailsOnStartCarriesHermesReason) {
    DaemonHarness daemon(hermesMachine());
    daemon.pairPhone();
    const std::string project = (daemon.home() / "project").string();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", "crash"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    EXPECT_EQ(expectTheAgentsReasonOnThePhone(daemon, result["taskId"], "Hermes 任务失败"),
              "Traceback (most recent call last):\nFile \"hermes\", line 1, in <module>\n"
              "RuntimeError: no model provider is configured; run hermes setup");
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

TEST(HermesMainRoad, ThePromptNeverShowsOnACommandLine) {
    DaemonHarness::Options options = hermesMachine();
    DaemonHarness daemon(options);
    const std::string project = (daemon.home() / "project").string();
    const std::string home = daemon.home().string();
    daemon.pairPhone();

    // The stand-in keeps a run that begins with "wait" going until it is interrupted.
    json result = daemon.command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", "wait: the secret plan 7f3a"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    std::vector<testsupport::ProcessEntry> table;
    ASSERT_TRUE(daemon.waitUntil([&] {
        table = testsupport::processTable();
        return std::any_of(table.begin(), table.end(), [&](const auto& p) {
            return testsupport::hasHome(p, home) && p.commandLine.find("stream-json") != std::string::npos;
        });
    })) << daemon.log();
    for (const auto& process : table)
        EXPECT_EQ(process.commandLine.find("secret plan"), std::string::npos) << process.pid << ": " << process.commandLine;

    result = daemon.command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    EXPECT_EQ(result["ok"], true) << result.dump();
    ASSERT_TRUE(daemon.waitUntil([&] {
        auto t = daemon.phoneTask(id);
        return t && (*t)["status"] != "running";
    })) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// The installed Hermes is asked once for its options: one with --query-file gets the prompt on
// standard input; an older one, without it, gets it after -q, and the log says once that other
// users of the computer can read it there.
TEST(HermesMainRoad, ThePromptGoesWhereTheInstalledHermesReadsIt) {
    struct Case {
        bool older;
        std::vector<std::string> first, second;  // the arguments before --format, and the query read
        nlohmann::json firstQuery, secondQuery;
    };
    const std::vector<Case> cases = {
        {false, {"chat", "--query-file", "-"}, {"chat", "--query-file", "-"}, "-v please", "again"},
        {true, {"chat", "-q", " -v please"}, {"chat", "-q", "again"}, nullptr, nullptr},
    };
    const std::string warning = "这个 hermes 不支持 --query-file";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.older ? "a hermes without --query-file" : "a hermes with --query-file");
        testsupport::TempFolder records("wendro-hermes-runs");
        DaemonHarness::Options options = hermesMachine();
        options.environment["FAKE_HERMES_RECORD"] = (records.path() / "runs.jsonl").string();
        if (c.older) options.environment["FAKE_HERMES_WITHOUT_QUERY_FILE"] = "1";
        DaemonHarness daemon(options);
        const std::string project = (daemon.home() / "project").string();
        daemon.pairPhone();

        json result = daemon.command(
            {{"kind", "startTask"}, {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", "-v please"}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        const std::string id = result["taskId"];
        const auto finished = [&](const std::string& answer) {
            return daemon.waitUntil([&] {
                auto t = daemon.phoneTask(id);
                return t && (*t)["status"] == "completed" && (*t)["lastMessage"] == answer;
            });
        };
        ASSERT_TRUE(finished("Echo: -v please")) << daemon.log();
        result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "again"}}}});
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
        ASSERT_TRUE(finished("Echo: again")) << daemon.log();

        std::vector<json> runs;
        for (const std::string& line : testsupport::readLines(records.path() / "runs.jsonl")) runs.push_back(json::parse(line));
        ASSERT_EQ(runs.size(), 2u);
        const std::string session = id.substr(std::string("hermes:").size());
        std::vector<std::string> first = c.first, second = c.second;
        first.insert(first.end(), {"--format", "stream-json", "--in", project});
        second.insert(second.end(), {"--format", "stream-json", "--in", project, "--resume", session});
        EXPECT_EQ(runs[0]["argv"], json(first));
        EXPECT_EQ(runs[1]["argv"], json(second));
        EXPECT_EQ(runs[0]["query"], c.firstQuery);
        EXPECT_EQ(runs[1]["query"], c.secondQuery);

        if (c.older) {
            EXPECT_TRUE(daemon.waitForLog(warning)) << daemon.log();
        }
        const std::string log = daemon.log();
        const auto at = log.find(warning);
        EXPECT_EQ(at != std::string::npos, c.older) << log;
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "asked once: " << log;
        }
        EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    }
}

// The phone hears ok only once the task is on record: a kill right after it loses nothing, and a
// record that cannot be written makes the start a failure.
TEST(HermesMainRoad, APhoneTaskIsOnRecordBeforeItsOk) {
    DaemonHarness::Options options = hermesMachine();
    DaemonHarness daemon(options);
    const std::string project = (daemon.home() / "project").string();
    daemon.pairPhone();
    const json start = {{"kind", "startTask"},
                        {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", "say hi"}}}};
    const auto recorded = [&] {
        return json::parse(testsupport::readFile(daemon.dataFolder() / "phone-tasks.json"), nullptr, false);
    };

    json result = daemon.command(start);
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    daemon.stop(SIGKILL);
    const json file = recorded();
    ASSERT_TRUE(file.is_object() && file["tasks"].is_array()) << file.dump();
    ASSERT_EQ(file["tasks"].size(), 1u) << file.dump();
    EXPECT_EQ(file["tasks"][0]["taskId"], result["taskId"]);

    // A folder in the file's place: no write can replace it.
    std::filesystem::remove(daemon.dataFolder() / "phone-tasks.json");
    std::filesystem::create_directory(daemon.dataFolder() / "phone-tasks.json");
    daemon.restartPaired();
    result = daemon.command(start);
    EXPECT_EQ(result["ok"], false) << result.dump();
    EXPECT_EQ(result["error"], "任务已经开始，但没能记到磁盘上（phone-tasks.json 写不进去），请检查磁盘空间");
    EXPECT_TRUE(result.value("taskId", "").starts_with("hermes:")) << result.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
