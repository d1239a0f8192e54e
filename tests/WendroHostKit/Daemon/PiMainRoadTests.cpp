// Pi on the main road: the real `wendro daemon` with the real pi of tests/agents against the fake
// chat-completions API, the fixtures relay and the sealed fake phone.
#include "WendroConnectors/Pi/PiSessionFile.hpp"
#include "WendroConnectors/Pi/PiTestSupport.hpp"
#include "WendroHostKit/Daemon/AgentDaemonOptions.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

struct PiMainRoad : ::testing::Test {
    pitest::FakeChatAPI api{"Hi from the fake model."};
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;

    void SetUp() override {
        daemon = std::make_unique<DaemonHarness>(piDaemonOptions(api));
        project = (daemon->home() / "project").string();
        daemon->pairPhone();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    std::optional<json> task(const std::string& id) const { return daemon->phoneTask(id); }
    json waitTask(const std::string& id, const std::function<bool(const json&)>& ready) {
        return daemon->waitPhoneTask(id, ready);
    }
    std::size_t finishedRuns() const {
        const std::string log = daemon->log();
        std::size_t count = 0;
        for (std::size_t at = 0; (at = log.find("pi run finished: completed", at)) != std::string::npos; ++at) ++count;
        return count;
    }
};

TEST_F(PiMainRoad, APhoneTaskRunsPiAndItsSessionFileIsReadBack) {
    // The row says Pi can start tasks: pi was found where npm puts it.
    auto status = daemon->status();
    ASSERT_TRUE(status.ok);

    json result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "pi"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    ASSERT_TRUE(id.starts_with("pi:")) << id;
    json done = waitTask(id, [](const json& t) { return t["status"] == "completed"; });
    EXPECT_EQ(done["lastMessage"], "Hi from the fake model.");
    EXPECT_EQ(done["projectPath"], project);
    // The connector's own record; once the run is over the session observer may show the task from
    // its session file instead, which is the computer's view (origin desktop).
    json first;
    for (const auto& event : daemon->phoneEvents("taskUpdated"))
        if (event["task"]["id"] == id) {
            first = event["task"];
            break;
        }
    EXPECT_EQ(first["origin"], "watch");
    EXPECT_EQ(first["title"], "say hi");

    // pi wrote its session where the reader looks for it.
    const std::string sessionID = id.substr(3);
    auto file = PiSessionFile::fileURL(sessionID, (daemon->home() / ".pi/agent/sessions").string());
    ASSERT_TRUE(file) << "no session file for " << sessionID;
    auto header = PiSessionFile::readHeader(*file);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->cwd, project);

    // At the computer the task continues in pi through that same file, once the host's own list
    // has the turn over as well.
    AdminResponse resume;
    daemon->waitUntil([&] {
        resume = daemon->admin(AdminRequest::resumeCommandRequest(id));
        return resume.error != "这一轮还没结束，等它停下再在电脑上继续";
    });
    ASSERT_TRUE(resume.ok && resume.resume) << (resume.error ? *resume.error : "") << daemon->log();
    EXPECT_EQ(resume.resume->executable, (daemon->home() / ".local/bin/pi").string());
    EXPECT_EQ(resume.resume->arguments, (std::vector<std::string>{"--session", *file}));
    EXPECT_EQ(resume.resume->workingDirectory, project);
    ASSERT_FALSE(resume.resume->pathDirectories.empty());
    EXPECT_EQ(resume.resume->pathDirectories.front(), (daemon->home() / ".local/bin").string());

    // A follow-up continues the same session through its file; a prompt that looks like an
    // option reaches pi as the prompt.
    result = daemon->command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "--version please"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    EXPECT_EQ(result["taskId"], id);
    ASSERT_TRUE(daemon->waitUntil([&] { return finishedRuns() == 2; })) << daemon->log();
    waitTask(id, [](const json& t) { return t["status"] == "completed"; });

    // The phone reads the conversation from pi's session file.
    result = daemon->command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon->waitPhoneEvent("taskMessages")["taskMessages"];
    EXPECT_EQ(messages["taskId"], id);
    std::vector<std::string> texts;
    for (const auto& message : messages["messages"]) texts.push_back(message["text"]);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"say hi", "Hi from the fake model.", "--version please", "Hi from the fake model."}));

    // Pi has no approvals and takes no model choice from the phone.
    result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "pi"}, {"projectPath", project}, {"prompt", "x"}, {"model", "m"}}}});
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], "这个 agent 不能从手机选模型") << result.dump();
}

// Pi installed and never logged in: its first turn fails before pi writes the session, with pi's
// own words for why.
TEST(PiMainRoadWithoutLogin, TheFailedTurnCarriesPisReason) {
    DaemonHarness::Options options;
    options.environment = pitest::piOfflineEnvironment();
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/pi"] = pitest::realPi();
    options.files["home/project/README"] = "the project\n";
    DaemonHarness daemon(options);
    daemon.pairPhone();
    const std::string project = (daemon.home() / "project").string();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "pi"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string reason = expectTheAgentsReasonOnThePhone(daemon, result["taskId"], "Pi 任务失败");
    EXPECT_TRUE(reason.starts_with("No API key found for the selected model.\nUse /login to log into a provider")) << reason;
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// Once its run is over the observer reads the phone task from pi's session file; it stays the
// phone's task there, while a session started at the computer in the same folder is the computer's.
TEST_F(PiMainRoad, APhoneTaskStaysThePhonesOnceTheObserverReadsItsFile) {
    json result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "pi"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    waitTask(id, [](const json& t) { return t["status"] == "completed"; });

    SpawnOptions run;
    run.executable = pitest::realPi();
    run.arguments = {"--mode", "json", "typed here"};
    std::map<std::string, std::string> environment = pitest::piOfflineEnvironment();
    environment["HOME"] = daemon->home().string();
    environment["PATH"] = "/usr/bin:/bin";
    run.environment = environment;
    run.workingDirectory = project;
    run.stdinMode = ChildStdio::null();
    run.stdoutMode = ChildStdio::null();
    run.stderrMode = ChildStdio::null();
    ASSERT_TRUE(PlatformProcess::spawn(run).wait().success());
    // The pass that shows the computer's session read the phone task's file as well.
    std::string desk;
    ASSERT_TRUE(daemon->waitUntil([&] {
        for (const auto& event : daemon->phoneEvents("taskUpdated"))
            if (event["task"]["id"] != id && event["task"]["origin"] == "desktop") desk = event["task"]["id"];
        return !desk.empty();
    })) << daemon->log();
    EXPECT_EQ((*task(desk))["projectPath"], project);
    json mine = *task(id);
    EXPECT_EQ(mine["origin"], "watch") << mine.dump();
    EXPECT_EQ(mine["controllable"], true);
    json snapshot = daemon->freshSnapshot();
    auto fresh = DaemonHarness::snapshotTask(snapshot, id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["origin"], "watch") << fresh->dump();
    EXPECT_EQ((*DaemonHarness::snapshotTask(snapshot, desk))["origin"], "desktop");

    result = daemon->command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "once more"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    ASSERT_TRUE(daemon->waitUntil([&] { return finishedRuns() == 2; })) << daemon->log();
    json again = waitTask(id, [](const json& t) { return t["status"] == "completed"; });
    EXPECT_EQ(again["origin"], "watch");
}

}  // namespace
}  // namespace wendro::testing
