// The real `wendro daemon` driving the real `codex app-server` (from tests/agents) against a fake
// Responses API on loopback: the phone's sealed commands in, the sealed task events out.
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectors/Codex/CodexPaths.hpp"
#include "WendroHostKit/Daemon/AgentDaemonOptions.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/FakeResponsesAPI.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string codexLauncher = std::string(WENDRO_SOURCE_DIR) + "/tests/agents/node_modules/@openai/codex/bin/codex.js";

using testsupport::FakeResponsesAPI;

// With the DEBUG lines, which name each message of the app-server: some tests wait for one.
DaemonHarness::Options daemonOptions(const FakeResponsesAPI& model) {
    auto options = codexDaemonOptions(model);
    options.environment["WENDRO_LOG_DEBUG"] = "1";
    return options;
}

const json* row(const json& agent, const std::string& kind) {
    for (const auto& connector : agent["connectors"])
        if (connector["kind"] == kind) return &connector;
    return nullptr;
}

class CodexMainRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(codexLauncher))
            << "the real Codex app-server is missing: scripts/test installs it into tests/agents (" << codexLauncher << ")";
    }
};

TEST_F(CodexMainRoad, APhoneTaskRunsOnTheRealAppServer) {
    FakeResponsesAPI model;
    DaemonHarness daemon(daemonOptions(model));
    installCodex(daemon);

    json snapshot = daemon.pairPhone();
    const json* codex = row(snapshot["agents"][0], "codex");
    ASSERT_TRUE(codex) << snapshot.dump();
    if (!(*codex)["available"].get<bool>()) {
        snapshot = daemon.waitPhoneEvent("snapshot", daemon.phoneEvents("snapshot").size() + 1)["snapshot"];
        codex = row(snapshot["agents"][0], "codex");
    }
    EXPECT_EQ((*codex)["available"], true) << codex->dump();
    const auto settings = daemon.admin(AdminRequest::make(AdminRequest::Kind::settings));
    ASSERT_TRUE(settings.settings);
    const auto codexBinary = settings.settings->text("codexBinary");
    ASSERT_TRUE(codexBinary);
    EXPECT_NE(codexBinary->find("/vendor/x86_64-unknown-linux-musl/bin/codex"), std::string::npos) << *codexBinary;

    const std::string work = (daemon.home() / "work").string();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "codex"}, {"projectPath", work}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    ASSERT_EQ(id.rfind("codex:", 0), 0u) << id;
    json task = daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "completed"; });
    EXPECT_EQ(task["lastMessage"], "Fake model heard: say hi");
    EXPECT_EQ(task["title"], "say hi");
    EXPECT_EQ(task["projectPath"], work);

    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "once more"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(
        id, [](const json& t) { return t["status"] == "completed" && t["lastMessage"] == "Fake model heard: once more"; });

    // The model asks to run a command outside the sandbox; Codex asks the phone first.
    const fs::path made = daemon.home() / "work/made-by-codex.txt";
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "run: touch made-by-codex.txt"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    task = daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "waitingApproval"; });
    ASSERT_TRUE(task.contains("pendingRequest")) << task.dump();
    EXPECT_EQ(task["pendingRequest"]["kind"], "command");
    EXPECT_NE(task["pendingRequest"]["summary"].get<std::string>().find("touch made-by-codex.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(made)) << "nothing runs before the phone answers";
    result = daemon.command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", task["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(
        id, [](const json& t) { return t["status"] == "completed" && t["lastMessage"] == "Ran the command."; });
    EXPECT_TRUE(fs::exists(made));

    // The phone reads the conversation from what Codex itself stored (its history database, in WAL
    // mode, open in the running app-server).
    result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    EXPECT_EQ(messages["taskId"], id);
    EXPECT_EQ(messages["hasMore"], false) << messages.dump();
    std::vector<std::pair<std::string, std::string>> said;
    for (const auto& message : messages["messages"]) said.emplace_back(message["role"], message["text"]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"user", "say hi"},
        {"agent", "Fake model heard: say hi"},
        {"user", "once more"},
        {"agent", "Fake model heard: once more"},
        {"user", "run: touch made-by-codex.txt"},
        {"tool", "$ /bin/bash -lc 'touch made-by-codex.txt'"},
        {"agent", "Ran the command."},
    };
    EXPECT_EQ(said, expected) << messages.dump();

    // A turn the model keeps open, interrupted from the phone once Codex reported it started.
    auto turnsStarted = [&] {
        const std::string log = daemon.log();
        std::size_t count = 0;
        for (auto at = log.find("notification turn/started"); at != std::string::npos;
             at = log.find("notification turn/started", at + 1))
            ++count;
        return count;
    };
    const std::size_t started = turnsStarted();
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "hold"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    ASSERT_TRUE(daemon.waitUntil([&] { return turnsStarted() > started; })) << daemon.log();
    // The phone's command may overtake the connector's handling of that notification.
    for (int attempt = 0; attempt < 20; ++attempt) {
        result = daemon.command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
        if (result["ok"] == true) break;
    }
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "interrupted"; });

    // Codex's databases, open in a running app-server, were read on every poll.
    EXPECT_EQ(daemon.log().find("poll failed"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A Codex the user runs at the computer, in the same Codex home as the daemon: the native
// app-server binary over its stdio, one thread and one turn.
class CodexAtTheComputer {
public:
    CodexAtTheComputer(const fs::path& home, const fs::path& work) {
        auto binary = CodexPaths::nativeBinary(testsupport::codexPackage);
        if (!binary) throw std::runtime_error("the native codex binary is missing in tests/agents");
        SpawnOptions options;
        options.executable = *binary;
        options.arguments = {"app-server"};
        options.environment = {{"HOME", home.string()},
                               {"CODEX_HOME", (home / ".codex").string()},
                               {"FAKE_API_KEY", "fake"},
                               {"PATH", "/usr/bin:/bin"}};
        options.workingDirectory = work.string();
        options.stdinMode = ChildStdio::pipe();
        options.stdoutMode = ChildStdio::pipe();
        options.stderrMode = ChildStdio::null();
        child_ = PlatformProcess::spawn(options);
        output_ = testsupport::PipeLines(child_.stdoutPipe.get());
        send(R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"terminal","title":"terminal","version":"1"}}})");
        waitFor(R"("id":0,"result")");
        send(R"({"method":"initialized"})");
        send(json{{"method", "thread/start"}, {"id", 1}, {"params", {{"cwd", work.string()}}}}.dump());
        const json started = json::parse(waitFor(R"("id":1,"result")"));
        threadId_ = started["result"]["thread"]["id"];
    }
    ~CodexAtTheComputer() {
        child_.stdinPipe.reset();
        child_.wait();
    }
    const std::string& threadId() const { return threadId_; }

    void turn(const std::string& text) {
        send(json{{"method", "turn/start"},
                  {"id", ++requests_},
                  {"params", {{"threadId", threadId_}, {"input", {{{"type", "text"}, {"text", text}}}}}}}
                 .dump());
        waitFor(R"("method":"turn/completed")");
    }

private:
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        if (::write(child_.stdinPipe.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("codex app-server took no input");
    }
    // The first output line holding `marker`.
    std::string waitFor(const std::string& marker) {
        while (auto line = output_.next(testsupport::lineLimitMs))
            if (line->find(marker) != std::string::npos) return *line;
        throw std::runtime_error("codex app-server never said " + marker);
    }

    ChildProcess child_;
    testsupport::PipeLines output_;
    std::string threadId_;
    int requests_ = 1;
};

TEST_F(CodexMainRoad, AThreadRunAtTheComputerReachesThePhoneWithItsTranscript) {
    FakeResponsesAPI model;
    DaemonHarness daemon(daemonOptions(model));
    daemon.pairPhone();

    const fs::path work = daemon.home() / "work";
    CodexAtTheComputer codex(daemon.home(), work);
    codex.turn("hello from the terminal");
    const std::string id = "codex:" + codex.threadId();
    json task = daemon.waitPhoneTaskSeen(id, [](const json& t) {
        return t["status"] == "completed" && t.value("lastMessage", "") == "Fake model heard: hello from the terminal";
    });
    EXPECT_EQ(task["origin"], "desktop");
    EXPECT_EQ(task["title"], "hello from the terminal");
    EXPECT_EQ(task["projectPath"], work.string());
    EXPECT_EQ(task["projectName"], "work");
    EXPECT_EQ(task["model"], "fake-model");

    codex.turn("and again");
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t.value("lastMessage", "") == "Fake model heard: and again"; });
    json result = daemon.command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}, {"limit", 3}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon.waitPhoneEvent("taskMessages")["taskMessages"];
    std::vector<std::string> texts;
    for (const auto& message : messages["messages"]) texts.push_back(message["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"Fake model heard: hello from the terminal", "and again",
                                               "Fake model heard: and again"}));
    EXPECT_EQ(messages["hasMore"], true);

    // Codex's databases, open in a running app-server, were read on every poll.
    EXPECT_EQ(daemon.log().find("poll failed"), std::string::npos) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A writer that holds Codex's state database (SQLite's own exclusive lock, taken while no Codex
// runs) is waited out: pass after pass the observer keeps what it read, logs no failure and the
// phone keeps the thread; once the writer lets go, its change reaches the phone.
TEST_F(CodexMainRoad, ADatabaseAWriterHoldsIsWaitedOut) {
    FakeResponsesAPI model;
    DaemonHarness daemon(daemonOptions(model));
    daemon.pairPhone();
    const fs::path work = daemon.home() / "work";
    std::string id;
    {
        CodexAtTheComputer codex(daemon.home(), work);
        codex.turn("hello from the terminal");
        id = "codex:" + codex.threadId();
    }
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "completed"; });

    const auto state = CodexPaths((daemon.home() / ".codex").string()).stateDatabase();
    ASSERT_TRUE(state);
    std::optional<SQLiteDatabase> writer(std::in_place, *state, false);
    writer->execute("PRAGMA busy_timeout = 60000; PRAGMA locking_mode = EXCLUSIVE; BEGIN IMMEDIATE;");
    writer->query("UPDATE threads SET name = 'renamed while held' WHERE id = ?", {SQLiteValue::text(id.substr(6))});
    const auto count = [&](const std::string& text) {
        const std::string log = daemon.log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // Three passes: as many as a failure takes to show.
    ASSERT_TRUE(daemon.waitUntil([&] { return count("Codex store busy") >= 3 || count("poll failed") > 0; })) << daemon.log();
    EXPECT_EQ(count("poll failed"), 0u) << daemon.log();
    EXPECT_EQ(daemon.log().find("codexobserver] ERROR"), std::string::npos) << daemon.log();
    auto listed = DaemonHarness::snapshotTask(daemon.freshSnapshot(), id);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["status"], "completed") << listed->dump();

    writer->execute("COMMIT;");
    writer.reset();
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["title"] == "renamed while held"; });
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A daemon stopped in the middle of a phone turn the model keeps streaming: after the restart the
// turn is interrupted with what the phone had seen, and a follow-up continues the thread.
TEST_F(CodexMainRoad, ATurnCutByARestartComesBackInterruptedAndAFollowUpContinuesIt) {
    FakeResponsesAPI model;
    DaemonHarness daemon(daemonOptions(model));
    installCodex(daemon);
    daemon.pairPhone();

    const std::string work = (daemon.home() / "work").string();
    json result = daemon.command(
        {{"kind", "startTask"}, {"startTask", {{"source", "codex"}, {"projectPath", work}, {"prompt", "say hi"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "completed"; });
    const auto turnsStarted = [&] {
        const std::string log = daemon.log();
        std::size_t count = 0;
        for (auto at = log.find("notification turn/started"); at != std::string::npos;
             at = log.find("notification turn/started", at + 1))
            ++count;
        return count;
    };
    const std::size_t started = turnsStarted();
    result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "hold"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    ASSERT_TRUE(daemon.waitUntil([&] { return turnsStarted() > started; })) << daemon.log();
    daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "running"; });

    json cut = daemon.cutTurnByRestart(id);
    EXPECT_EQ(cut["origin"], "watch");
    // The stopped daemon's app-server may still hold the thread for a moment.
    ASSERT_TRUE(daemon.waitUntil([&] {
        result = daemon.command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "once more"}}}});
        return result["ok"] == true || result.value("error", "").find("active writer") == std::string::npos;
    }));
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    daemon.waitPhoneTaskSeen(
        id, [](const json& t) { return t["status"] == "completed" && t["lastMessage"] == "Fake model heard: once more"; });
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// Codex drives its waiting task itself; a refused approve must not hand the task to the reader
// of Codex's state database, which would show it as a computer task that nobody can answer.
TEST_F(CodexMainRoad, AWrongIdApproveLeavesTheApprovalWaiting) {
    FakeResponsesAPI model;
    DaemonHarness daemon(daemonOptions(model));
    installCodex(daemon);
    daemon.pairPhone();

    const fs::path work = daemon.home() / "work";
    json result = daemon.command(
        {{"kind", "startTask"},
         {"startTask", {{"source", "codex"}, {"projectPath", work.string()}, {"prompt", "run: touch made-by-codex.txt"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    json task = daemon.waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "waitingApproval"; });
    ASSERT_TRUE(task.contains("pendingRequest")) << task.dump();
    EXPECT_EQ(task["controllable"], true);

    daemon.expectWrongApprovalRefused(id, "#99");
    // The state database's reader passes again: a thread run at the computer shows up after it.
    CodexAtTheComputer codex(daemon.home(), work);
    codex.turn("hello from the terminal");
    daemon.waitPhoneTaskSeen("codex:" + codex.threadId(), [](const json& t) { return t["status"] == "completed"; });
    json after = *daemon.phoneTask(id);
    EXPECT_EQ(after["status"], "waitingApproval") << after.dump();
    EXPECT_EQ(after["pendingRequest"], task["pendingRequest"]);
    EXPECT_EQ(after["origin"], task["origin"]);
    EXPECT_EQ(after["controllable"], true);
    auto fresh = DaemonHarness::snapshotTask(daemon.freshSnapshot(), id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["status"], "waitingApproval") << fresh->dump();

    result = daemon.command(
        {{"kind", "approve"},
         {"approve", {{"taskId", id}, {"requestId", task["pendingRequest"]["id"]}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon.waitPhoneTaskSeen(
        id, [](const json& t) { return t["status"] == "completed" && t["lastMessage"] == "Ran the command."; });
    EXPECT_TRUE(fs::exists(work / "made-by-codex.txt"));
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
