// Claude Code on the main road: the real `wendro daemon` with the real claude of tests/agents
// against the fake Messages API, the fixtures relay and the sealed fake phone.
#include "WendroConnectors/Claude/ClaudeHookInstaller.hpp"
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroHostKit/Daemon/ClaudeDaemonOptions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

struct ClaudeMainRoad : ::testing::Test {
    claudetest::FakeMessagesAPI api;
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;

    void SetUp() override {
        daemon = std::make_unique<DaemonHarness>(claudeDaemonOptions(api));
        project = (daemon->home() / "project").string();
        daemon->pairPhone();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    static auto status(const std::string& wanted) {
        return [wanted](const json& t) { return t["status"] == wanted; };
    }
    json followUp(const std::string& id, const std::string& prompt) {
        return daemon->command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", prompt}}}});
    }
};

TEST_F(ClaudeMainRoad, APhoneTaskRunsClaudeAndItsApprovalsAndQuestionsAreAnsweredFromThePhone) {
    json result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    ASSERT_TRUE(id.starts_with("claude:")) << id;
    json done = daemon->waitPhoneTask(id, status("completed"));
    EXPECT_EQ(done["lastMessage"], "Echo: say hi");
    EXPECT_EQ(done["origin"], "watch");

    // A follow-up resumes the same session.
    ASSERT_EQ(followUp(id, "once more")["ok"], true);
    daemon->waitPhoneTask(id,
                          [](const json& t) { return t["status"] == "completed" && t["lastMessage"] == "Echo: once more"; });

    // A tool that writes a file asks through the control channel; the phone allows it.
    const std::string file = project + "/made.txt";
    ASSERT_EQ(followUp(id, "write-file " + file + " hello")["ok"], true);
    json asking = daemon->waitPhoneTask(id, status("waitingApproval"));
    EXPECT_EQ(asking["pendingRequest"]["summary"], "Write");
    EXPECT_FALSE(std::filesystem::exists(file));
    daemon->expectWrongApprovalRefused(id, "#99");
    result = daemon->command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon->waitPhoneTask(id, status("completed"));
    EXPECT_EQ(claudetest::readFile(file), "hello");

    // A question, answered with the phone's choice.
    ASSERT_EQ(followUp(id, "ask-question")["ok"], true);
    json question = daemon->waitPhoneTask(id, status("waitingInput"));
    EXPECT_EQ(question["pendingRequest"]["kind"], "input");
    EXPECT_EQ(question["pendingRequest"]["questions"][0]["question"], "Which colour?");
    result = daemon->command({{"kind", "approve"},
                              {"approve",
                               {{"taskId", id},
                                {"requestId", question["pendingRequest"]["id"]},
                                {"decision", "allow"},
                                {"answers", {{"0", {"Blue"}}}}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json answered = daemon->waitPhoneTask(id, status("completed"));
    EXPECT_NE(answered["lastMessage"].get<std::string>().find("\"Which colour?\"=\"Blue\""), std::string::npos);

    // The phone reads the conversation from the session's transcript.
    result = daemon->command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon->waitPhoneEvent("taskMessages")["taskMessages"];
    EXPECT_EQ(messages["taskId"], id);
    std::vector<std::string> texts;
    for (const auto& message : messages["messages"]) texts.push_back(message["text"]);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], "say hi");
    EXPECT_EQ(texts[1], "Echo: say hi");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "ask-question"), texts.end());

    // A failed sign-in reaches the phone as a diagnosis it can act on.
    result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", "fail-auth"}}}});
    ASSERT_EQ(result["ok"], true);
    json failed = daemon->waitPhoneTask(result["taskId"], status("failed"));
    EXPECT_EQ(failed["diagnosis"]["kind"], "notSignedIn") << failed.dump();
}

TEST_F(ClaudeMainRoad, ASessionAtTheComputerReachesThePhoneThroughTheHooks) {
    // The phone-facing settings switch installs the hooks.
    SettingsUpdate update;
    update.agents["claudeHooksInstalled"] = true;
    auto answer = daemon->admin(AdminRequest::updateSettingsRequest(update));
    ASSERT_TRUE(answer.ok) << answer.error.value_or("") << daemon->log();
    const std::string claudeHome = (daemon->home() / ".claude").string();
    ASSERT_TRUE(ClaudeHookInstaller::isInstalled(claudeHome, daemon->dataFolder().string()));
    auto settings = daemon->admin(AdminRequest::make(AdminRequest::Kind::settings));
    ASSERT_TRUE(settings.ok && settings.settings);
    EXPECT_EQ(settings.settings->flag("claudeHooksInstalled"), true);
    EXPECT_EQ(settings.settings->text("claudeBinary"), (daemon->home() / ".local/bin/claude").string());
    EXPECT_EQ(settings.settings->text("claudeSettingsFile"), claudeHome + "/settings.json");

    // The user runs claude at the computer; its hooks go through the installed script and curl.
    const std::string file = project + "/from-the-computer.txt";
    ChildProcess claude = claudeAtTheComputer(*daemon, api, project, "write-file " + file + " typed here");
    const auto question = desktopQuestion(*daemon);
    ASSERT_TRUE(question) << daemon->log();
    const json asking = *question;
    const std::string id = asking["id"];
    EXPECT_EQ(asking["pendingRequest"]["summary"], "Write");
    EXPECT_EQ(asking["projectPath"], project);
    json result = daemon->command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", asking["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_TRUE(claude.wait().success());
    EXPECT_EQ(claudetest::readFile(file), "typed here");
    json stopped = daemon->waitPhoneTask(id, status("completed"));
    EXPECT_NE(stopped["lastMessage"].get<std::string>().find("Done:"), std::string::npos) << stopped.dump();
}

// Claude Code never logged in, run at the computer while the daemon is down: its turn ends in an
// API error, which its transcript marks (isApiErrorMessage, error authentication_failed). The
// daemon, with only the transcript to go by, shows a failure with Claude's words for it.
TEST(ClaudeMainRoadWithoutLogin, AFailedTurnAtTheComputerReadsFailed) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.links["home/.local/bin/claude"] = claudetest::realClaude();
    options.files["home/project/README"] = "the project\n";
    DaemonHarness daemon(options);
    daemon.pairPhone();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();

    SpawnOptions run;
    run.executable = claudetest::realClaude();
    run.arguments = {"-p", "hi"};
    run.environment = std::map<std::string, std::string>{{"HOME", daemon.home().string()}, {"PATH", "/usr/bin:/bin"}};
    run.workingDirectory = (daemon.home() / "project").string();
    run.stdinMode = ChildStdio::null();
    run.stdoutMode = ChildStdio::null();
    run.stderrMode = ChildStdio::null();
    EXPECT_FALSE(PlatformProcess::spawn(run).wait().success());

    const std::size_t from = daemon.phoneEvents().size();
    daemon.restartPaired();
    std::optional<json> listed;
    // The session's newest state the new daemon sent, in a snapshot or on its own.
    ASSERT_TRUE(daemon.waitUntil([&] {
        const auto events = daemon.phoneEvents();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].contains("snapshot")) {
                for (const auto& task : events[i]["snapshot"]["tasks"])
                    if (task["origin"] == "desktop") listed = task;
            } else if (events[i].contains("task") && events[i]["task"]["origin"] == "desktop") {
                listed = events[i]["task"];
            }
        }
        return listed.has_value();
    })) << daemon.log();
    EXPECT_EQ((*listed)["status"], "failed") << listed->dump();
    EXPECT_EQ((*listed)["lastMessage"], "Not logged in · Please run /login") << listed->dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A daemon stopped while a phone turn waits for its approval: after the restart the turn is
// interrupted, not completed, with what the phone had seen, and a follow-up continues the session.
TEST_F(ClaudeMainRoad, ATurnCutByARestartComesBackInterruptedAndAFollowUpContinuesIt) {
    json result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    daemon->waitPhoneTask(id, status("completed"));
    ASSERT_EQ(followUp(id, "write-file " + project + "/cut.txt cut")["ok"], true);
    daemon->waitPhoneTask(id, status("waitingApproval"));

    json cut = daemon->cutTurnByRestart(id);
    EXPECT_EQ(cut["origin"], "watch");
    result = followUp(id, "once more");
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    daemon->waitPhoneTask(id,
                          [](const json& t) { return t["status"] == "completed" && t["lastMessage"] == "Echo: once more"; });
}

// The title the host made from the prompt stays the task's after a restart, when the host reads
// the session back from claude's transcript; and claude itself knows the session by that name
// (its lookup of a session by title finds it), though no prompt was on its command line.
TEST_F(ClaudeMainRoad, APhoneTaskKeepsItsTitleAfterARestartAndClaudeKnowsTheSessionByIt) {
    const std::string prompt = "fix the flaky login test";
    json result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", prompt}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    EXPECT_EQ(daemon->waitPhoneTask(id, status("completed"))["title"], prompt);

    EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
    daemon->restartPaired();
    // The new daemon lists the task once it has read claude's transcripts.
    std::optional<json> fresh;
    for (int rescan = 0; rescan < 20 && !fresh; ++rescan) fresh = DaemonHarness::snapshotTask(daemon->freshSnapshot(), id);
    ASSERT_TRUE(fresh) << daemon->log();
    EXPECT_EQ((*fresh)["title"], prompt) << fresh->dump();
    EXPECT_EQ((*fresh)["origin"], "watch") << fresh->dump();

    SpawnOptions lookup;
    lookup.executable = claudetest::realClaude();
    lookup.arguments = {"-p", "--resume", prompt, "--output-format", "json", "say hi"};
    auto environment = api.environment(daemon->home().string(), (daemon->home() / ".claude").string());
    environment.erase("CLAUDE_CONFIG_DIR");
    lookup.environment = environment;
    lookup.workingDirectory = project;
    const auto found = testsupport::runCaptured(lookup);
    ASSERT_TRUE(found.exit.success()) << found.out << found.err;
    EXPECT_EQ(json::parse(found.out).value("session_id", ""), id.substr(7)) << found.out;
}

// SIGTERM while a save is still pending: the task store records a phone task for phone-tasks.json a
// second after it appears, and the shutdown writes it before the process ends.
TEST_F(ClaudeMainRoad, SigtermWritesThePhoneTaskWhoseSaveWasStillPending) {
    const auto phoneTasks = daemon->dataFolder() / "phone-tasks.json";
    json result = daemon->command(
        {{"kind", "startTask"}, {"startTask", {{"source", "claude"}, {"projectPath", project}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    // This stop comes sooner than the delayed save.
    const bool pending = claudetest::readFile(phoneTasks).find(id) == std::string::npos;
    EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();

    const std::string saved = claudetest::readFile(phoneTasks);
    ASSERT_NE(saved.find("\"" + id + "\""), std::string::npos) << "pending before the stop: " << pending << "\n"
                                                               << saved << "\n"
                                                               << daemon->log();
    EXPECT_TRUE(json::accept(saved)) << saved;
    if (!pending) std::cout << "note: the delayed save had already run before the stop\n";
    daemon.reset();  // stopped already
}

}  // namespace
}  // namespace wendro::testing
