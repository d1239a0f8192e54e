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
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The installed Hermes is asked for its options: one with --query-file gets the prompt on its
// standard input, never on its command line.
TEST(HermesMainRoad, ThePromptGoesOnTheStandardInputOfTheInstalledHermes) {
    testsupport::TempFolder records("wendro-hermes-runs");
    DaemonHarness::Options options = hermesMachine();
    options.environment["FAKE_HERMES_RECORD"] = (records.path() / "runs.jsonl").string();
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
    EXPECT_EQ(runs[0]["argv"], json({"chat", "--query-file", "-", "--format", "stream-json", "--in", project}));
    EXPECT_EQ(runs[1]["argv"],
              json({"chat", "--query-file", "-", "--format", "stream-json", "--in", project, "--resume", session}));
    EXPECT_EQ(runs[0]["query"], "-v please");
    EXPECT_EQ(runs[1]["query"], "again");
    EXPECT_EQ(daemon.logCount("这个 hermes 不支持 --query-file"), 0u) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// An older Hermes, without --query-file, could take the prompt only on its command line, which
// every user of the computer can read: the phone's start is refused with what Hermes it needs, and
// no prompt reaches a command line. Once that Hermes is upgraded in place, a start runs.
TEST(HermesMainRoad, AnOlderHermesIsRefusedAndThePromptNeverReachesACommandLine) {
    testsupport::TempFolder records("wendro-hermes-runs");
    const auto hermes = records.path() / "hermes";
    const std::string fake = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes";
    testsupport::writeScript(hermes, "FAKE_HERMES_WITHOUT_QUERY_FILE=1 exec '" + fake + "' \"$@\"");
    DaemonHarness::Options options = hermesMachine();
    options.links["home/.local/bin/hermes"] = hermes.string();
    options.environment["FAKE_HERMES_RECORD"] = (records.path() / "runs.jsonl").string();
    DaemonHarness daemon(options);
    const std::string project = (daemon.home() / "project").string();
    daemon.pairPhone();

    const std::string refusal =
        "这个 Hermes 太旧：它的 chat 没有 --query-file，提示词只能写在本机所有用户都看得到的命令行上，所以没有启动它。"
        "请把 Hermes 升级到 hermes chat --help 里列出 --query-file 的版本（hermes update）";
    for (const std::string prompt : {"wait: the secret plan 7f3a", "wait: the secret plan again"}) {
        json result = daemon.command(
            {{"kind", "startTask"}, {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", prompt}}}});
        for (const auto& process : testsupport::processTable())
            EXPECT_EQ(process.commandLine.find("secret plan"), std::string::npos) << process.pid << ": " << process.commandLine;
        EXPECT_EQ(result["ok"], false) << result.dump();
        EXPECT_EQ(result["error"], refusal) << result.dump();
    }
    EXPECT_FALSE(std::filesystem::exists(records.path() / "runs.jsonl")) << "no run began";
    EXPECT_EQ(daemon.logCount("这个 hermes 不支持 --query-file"), 1u) << daemon.log();

    testsupport::writeScript(hermes, "exec '" + fake + "' \"$@\"");
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "hermes"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    daemon.waitPhoneTask(result["taskId"], [](const json& t) { return t["status"] == "completed"; });
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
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
