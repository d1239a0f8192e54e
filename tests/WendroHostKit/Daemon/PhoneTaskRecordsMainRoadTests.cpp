// What the phone keeps of its tasks, for every agent, through a daemon restart and a stop: the real
// `wendro daemon` with each agent's real program from tests/agents (stand-ins for Hermes and
// DeepSeek Harness, which these machines cannot install) against a fake model API, the fixtures
// relay and the sealed fake phone.
#include "WendroConnectors/Claude/ClaudeTestSupport.hpp"
#include "WendroConnectors/Pi/PiTestSupport.hpp"
#include "WendroHostKit/Daemon/AgentDaemonOptions.hpp"
#include "WendroHostKit/Daemon/ClaudeDaemonOptions.hpp"
#include "WendroHostKit/Daemon/DshDaemonOptions.hpp"
#include "WendroHostKit/Daemon/OpenClawGatewayRun.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/FakeChatAPI.hpp"
#include "Support/FakeResponsesAPI.hpp"
#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A run of the agent's own program at the computer, to its end; a failed run says what it wrote.
bool runAtTheComputer(const DaemonHarness& daemon, std::string executable, std::vector<std::string> arguments,
                      std::map<std::string, std::string> environment, std::string folder) {
    SpawnOptions run;
    run.executable = std::move(executable);
    run.arguments = std::move(arguments);
    run.environment = std::move(environment);
    run.workingDirectory = std::move(folder);
    run.stdinMode = ChildStdio::null();
    const auto ran = testsupport::runIntoFile(run, daemon.root() / "desk-run.out");
    if (ran.exit.success()) return true;
    ADD_FAILURE() << run.executable << " at the computer ended with " << exitWording(ran.exit) << ", saying:\n"
                  << ran.out << daemon.failureLog();
    return false;
}

// One agent as a user's machine has it: its program where an install puts it, its model on loopback.
class AgentWorld {
public:
    virtual ~AgentWorld() = default;
    virtual std::string name() const = 0;
    virtual DaemonHarness::Options options() = 0;
    // Once the phone is paired (the setting it makes outlives a restart).
    virtual void ready(DaemonHarness&) {}
    virtual std::string project(const DaemonHarness& daemon) const { return (daemon.home() / "project").string(); }
    virtual json start(const std::string& project, const std::string& prompt) const = 0;
    // A prompt whose turn stays live until it is cut or stopped; none when the agent has none.
    virtual std::optional<std::string> holdPrompt(const std::string&) const { return std::nullopt; }
    // Whether the agent has the held prompt in hand (a stop sent before it has may be lost by it).
    virtual bool holdingTheTurn() { return true; }
    // The agent's own store is read again after this returns: a session run at the computer,
    // seen on the phone. False when the agent has no reader of its own store.
    virtual bool sessionAtTheComputer(DaemonHarness&) { return false; }
    // A follow-up on a task whose turn was cut before the agent wrote anything down: the refusal
    // that says why, or none when the agent continues it.
    virtual std::optional<std::string> cutFollowUpRefusal() const { return std::nullopt; }
    // The stopped run has ended (its process reaped, its end recorded).
    virtual bool stoppedRunEnded(const DaemonHarness&, const json&) const { return true; }
};

// The computer's tasks the phone has seen.
std::set<std::string> desktopTasks(const DaemonHarness& daemon) {
    std::set<std::string> ids;
    for (const auto& event : daemon.phoneEvents("taskUpdated"))
        if (event["task"]["origin"] == "desktop") ids.insert(event["task"].value("id", ""));
    return ids;
}

// Runs a session at the computer, then waits for the phone to see a computer task it had not
// seen, which only a pass of the agent's reader can bring.
bool seenAtTheComputer(DaemonHarness& daemon, const std::function<bool()>& run) {
    const std::size_t before = desktopTasks(daemon).size();
    if (!run()) return false;
    return daemon.waitUntil([&] { return desktopTasks(daemon).size() > before; });
}

class ClaudeWorld : public AgentWorld {
public:
    std::string name() const override { return "claude"; }
    DaemonHarness::Options options() override { return claudeDaemonOptions(api); }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "claude"}, {"projectPath", project}, {"prompt", prompt}};
    }
    claudetest::FakeMessagesAPI api;
};

class CodexWorld : public AgentWorld {
public:
    std::string name() const override { return "codex"; }
    DaemonHarness::Options options() override { return codexDaemonOptions(model); }
    void ready(DaemonHarness& daemon) override {
        if (!fs::is_symlink(daemon.home() / ".local/bin/codex")) installCodex(daemon);
    }
    std::string project(const DaemonHarness& daemon) const override { return (daemon.home() / "work").string(); }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "codex"}, {"projectPath", project}, {"prompt", prompt}};
    }
    testsupport::FakeResponsesAPI model;
};

class OpenCodeWorld : public AgentWorld {
public:
    std::string name() const override { return "opencode"; }
    DaemonHarness::Options options() override { return openCodeDaemonOptions(api); }
    void ready(DaemonHarness& daemon) override {
        ASSERT_TRUE(daemon.waitUntil([&] {
            for (const auto& event : daemon.phoneEvents("snapshot"))
                for (const auto& row : event["snapshot"]["agents"][0]["connectors"])
                    if (row.value("connectorId", "") == "opencode") return true;
            return false;
        })) << daemon.log();
    }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "acp"}, {"connectorId", "opencode"}, {"projectPath", project}, {"prompt", prompt}};
    }
    std::optional<std::string> holdPrompt(const std::string&) const override { return "[hold] take your time"; }
    // OpenCode drops a cancel that comes before its turn has asked the model.
    bool holdingTheTurn() override {
        if (!api.waitHeld()) return false;
        testsupport::outwaitOpenCodesIdleConnections();
        return true;
    }
    bool sessionAtTheComputer(DaemonHarness& daemon) override {
        auto environment = testsupport::openCodeEnvironment(daemon.home().string(), api);
        environment["XDG_CONFIG_HOME"] = (daemon.root() / "cfg").string();
        environment["XDG_DATA_HOME"] = (daemon.root() / "data").string();
        environment["PATH"] = "/usr/bin:/bin";
        return seenAtTheComputer(daemon, [&] {
            return runAtTheComputer(daemon, testsupport::openCodeProgram(), {"run", "typed at the desk"}, environment,
                                    project(daemon));
        });
    }
    testsupport::FakeChatAPI api;
};

class PiWorld : public AgentWorld {
public:
    std::string name() const override { return "pi"; }
    DaemonHarness::Options options() override { return piDaemonOptions(api); }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "pi"}, {"projectPath", project}, {"prompt", prompt}};
    }
    std::optional<std::string> holdPrompt(const std::string&) const override { return "[hold] take your time"; }
    bool sessionAtTheComputer(DaemonHarness& daemon) override {
        auto environment = pitest::piOfflineEnvironment();
        environment["HOME"] = daemon.home().string();
        environment["PATH"] = "/usr/bin:/bin";
        return seenAtTheComputer(daemon, [&] {
            return runAtTheComputer(daemon, pitest::realPi(), {"--mode", "json", "typed at the desk"}, environment,
                                    project(daemon));
        });
    }
    std::optional<std::string> cutFollowUpRefusal() const override {
        return "这一轮被打断时 Pi 还没把这个会话写下来，没有可以接着聊的记录；请新开一个任务";
    }
    bool stoppedRunEnded(const DaemonHarness& daemon, const json&) const override {
        return daemon.log().find("pi run finished: interrupted") != std::string::npos;
    }
    pitest::FakeChatAPI api;
};

class HermesWorld : public AgentWorld {
public:
    std::string name() const override { return "hermes"; }
    DaemonHarness::Options options() override {
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.links["home/.local/bin/hermes"] = hermes;
        options.files["home/project/README"] = "the project\n";
        return options;
    }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "hermes"}, {"projectPath", project}, {"prompt", prompt}};
    }
    // The stand-in keeps a run that begins with "wait" going until it is interrupted.
    std::optional<std::string> holdPrompt(const std::string&) const override { return "wait for me"; }
    bool sessionAtTheComputer(DaemonHarness& daemon) override {
        const std::map<std::string, std::string> environment{{"HOME", daemon.home().string()}, {"PATH", "/usr/bin:/bin"}};
        return seenAtTheComputer(daemon, [&] {
            return runAtTheComputer(daemon, hermes,
                                    {"chat", "-q", "typed at the desk", "--format", "stream-json", "--in", project(daemon)},
                                    environment, project(daemon));
        });
    }
    bool stoppedRunEnded(const DaemonHarness&, const json& task) const override {
        return task.value("lastMessage", "") == "stopped";
    }
    const std::string hermes = std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/fake-hermes/hermes";
};

class DshWorld : public AgentWorld {
public:
    std::string name() const override { return "dsh"; }
    DaemonHarness::Options options() override {
        DaemonHarness::Options options = dshDaemonOptions();
        options.files["home/project/README"] = "the project\n";
        return options;
    }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "dsh"}, {"projectPath", project}, {"prompt", prompt}};
    }
    // The example agent behind the stand-in asks for an approval in every turn.
    std::optional<std::string> holdPrompt(const std::string&) const override { return "hello"; }
    // The example agent behind the stand-in cannot load a session.
    std::optional<std::string> cutFollowUpRefusal() const override { return "DeepSeek Harness 不支持续聊或读取之前的会话"; }
    bool sessionAtTheComputer(DaemonHarness& daemon) override {
        const std::string id = "desk-" + std::to_string(++desks_);
        return seenAtTheComputer(daemon, [&] {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const fs::path folder = daemon.home() / ".dsh/sessions/de" / id;
            fs::create_directories(folder);
            std::ofstream(folder / "session.jsonl")
                << json{{"type", "session"}, {"id", id}, {"cwd", project(daemon)}, {"createdAt", now - 2'000}}.dump() << "\n"
                << json{{"type", "user/message"},
                        {"seq", 1},
                        {"time", now - 1'000},
                        {"data",
                         {{"source", {{"kind", "user"}}}, {"content", {{{"type", "text"}, {"text", "typed at the desk"}}}}}}}
                       .dump()
                << "\n"
                << json{{"type", "assistant/message"},
                        {"seq", 2},
                        {"time", now - 500},
                        {"data", {{"message", {{"id", "m1"}, {"content", {{{"type", "text"}, {"text", "Done."}}}}}}}}}
                       .dump()
                << "\n"
                << json{{"type", "turn/end"}, {"seq", 3}, {"data", {{"reason", {{"kind", "completed"}}}}}}.dump() << "\n";
            return true;
        });
    }

private:
    int desks_ = 0;
};

class OpenClawWorld : public AgentWorld {
public:
    OpenClawWorld() {
        fs::create_directories(workspace);
        gateway = std::make_unique<RealOpenClawGateway>(scratch.path(), workspace, model.port(), "records-token");
    }
    std::string name() const override { return "openclaw"; }
    DaemonHarness::Options options() override {
        EXPECT_TRUE(gateway->waitUntilReady()) << gateway->log();
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.files["home/.openclaw/openclaw.json"] = daemonOpenClawConfig(gateway->port, "records-token",
                                                                             workspace.string());
        options.peerLogs["the OpenClaw gateway"] = gateway->logFile;
        return options;
    }
    // Switched on (a daemon with the gateway's configuration may have it on already), and connected.
    void ready(DaemonHarness& daemon) override {
        if (connections(daemon) > 0) return;
        json result = daemon.command(
            {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "openclaw"}, {"enabled", true}}}});
        ASSERT_EQ(result["ok"], true) << result.dump();
        ASSERT_TRUE(daemon.waitUntil([&] { return connections(daemon) > 0; })) << daemon.failureLog();
    }
    std::string project(const DaemonHarness&) const override { return workspace.string(); }
    json start(const std::string& project, const std::string& prompt) const override {
        return {{"source", "openclaw"}, {"projectPath", project}, {"prompt", prompt}};
    }
    std::optional<std::string> holdPrompt(const std::string&) const override { return "hold"; }

    static std::size_t connections(const DaemonHarness& daemon) {
        const std::string log = daemon.log();
        std::size_t count = 0;
        for (auto at = log.find("已连上 OpenClaw Gateway"); at != std::string::npos;
             at = log.find("已连上 OpenClaw Gateway", at + 1))
            ++count;
        return count;
    }

    testsupport::FakeResponsesAPI model{"fake_openclaw_model.py"};
    testsupport::TempFolder scratch{"wendro-openclaw"};
    fs::path workspace = scratch.path() / "workspace";
    std::unique_ptr<RealOpenClawGateway> gateway;
};

using WorldMaker = std::function<std::unique_ptr<AgentWorld>()>;

struct Road {
    std::string name;
    WorldMaker make;
};

std::string roadName(const ::testing::TestParamInfo<Road>& info) { return info.param.name; }
void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

template <class World>
Road road(std::string name) {
    return Road{std::move(name), [] { return std::make_unique<World>(); }};
}

class PhoneTaskRecords : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        world = GetParam().make();
        daemon = std::make_unique<DaemonHarness>(world->options());
        daemon->pairPhone();
        world->ready(*daemon);
        project = world->project(*daemon);
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    std::string startTask(const std::string& prompt) {
        json result = daemon->command({{"kind", "startTask"}, {"startTask", world->start(project, prompt)}});
        EXPECT_EQ(result["ok"], true) << result.dump() << daemon->log();
        return result.value("taskId", "");
    }
    // Answers what the agent asks until the turn is over (as some state the phone saw says).
    json runToTheEnd(const std::string& id) {
        std::set<std::string> answered;
        for (;;) {
            json task = daemon->waitPhoneTaskSeen(id, [&](const json& t) {
                if (t["status"] == "waitingApproval") return !answered.count(t["pendingRequest"].value("id", ""));
                return t["status"] == "completed" || t["status"] == "failed";
            });
            if (task["status"] != "waitingApproval") return task;
            const std::string request = task["pendingRequest"]["id"];
            answered.insert(request);
            json result = daemon->command(
                {{"kind", "approve"}, {"approve", {{"taskId", id}, {"requestId", request}, {"decision", "allow"}}}});
            EXPECT_EQ(result["ok"], true) << result.dump();
        }
    }
    void restart() {
        EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        daemon->restartPaired();
        world->ready(*daemon);
    }
    // Every state of the task the phone opened from the `from`th event on.
    std::vector<json> statesSince(std::size_t from, const std::string& id) const {
        std::vector<json> out;
        const auto events = daemon->phoneEvents();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].contains("snapshot")) {
                if (auto task = DaemonHarness::snapshotTask(events[i]["snapshot"], id)) out.push_back(*task);
            } else if (events[i].contains("task") && events[i]["task"].value("id", "") == id) {
                out.push_back(events[i]["task"]);
            }
        }
        return out;
    }
    // Controllable too, except while its connector has lost the agent (OpenClaw's gateway at a stop).
    void expectThePhones(const std::vector<json>& states) const {
        for (const auto& state : states) EXPECT_EQ(state["origin"], "watch") << state.dump();
    }

    std::unique_ptr<AgentWorld> world;
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;
};

// A phone task is the phone's, on every road its records take into the store: the connector's
// own, a reader of the agent's store, a connector that forgot it over a restart.
TEST_P(PhoneTaskRecords, APhoneTaskStaysThePhonesAfterItsRunAndAfterARestart) {
    const std::string id = startTask("say hi");
    ASSERT_FALSE(id.empty());
    json done = runToTheEnd(id);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    expectThePhones(statesSince(0, id));
    if (world->sessionAtTheComputer(*daemon)) expectThePhones(statesSince(0, id));

    const std::size_t from = daemon->phoneEvents().size();
    restart();
    ASSERT_TRUE(daemon->waitUntil([&] { return !statesSince(from, id).empty(); })) << id << " never came back\n"
                                                                                   << daemon->log();
    world->sessionAtTheComputer(*daemon);
    // A record the first daemon sent late can be what came back; the new daemon lists the task once
    // it has read the agent's store, so the snapshot that lists it is the one to look at.
    std::optional<json> fresh;
    for (int rescan = 0; rescan < 20 && !fresh; ++rescan) fresh = DaemonHarness::snapshotTask(daemon->freshSnapshot(), id);
    ASSERT_TRUE(fresh) << daemon->log();
    EXPECT_EQ((*fresh)["origin"], "watch") << fresh->dump();
    EXPECT_EQ((*fresh)["controllable"], true) << fresh->dump();
    expectThePhones(statesSince(from, id));
}

INSTANTIATE_TEST_SUITE_P(EveryAgent, PhoneTaskRecords,
                         ::testing::Values(road<ClaudeWorld>("claude"), road<CodexWorld>("codex"),
                                           road<OpenCodeWorld>("opencode"), road<PiWorld>("pi"), road<HermesWorld>("hermes"),
                                           road<DshWorld>("dsh"), road<OpenClawWorld>("openclaw")),
                         roadName);

// A phone turn cut by a restart comes back interrupted with what the phone had seen, and stays
// listed once the agent's own store has been read, also when the agent never wrote the turn down;
// a follow-up continues it or says why it cannot.
class CutPhoneTurns : public PhoneTaskRecords {};

TEST_P(CutPhoneTurns, ACutTurnStaysListedAfterARestart) {
    const std::string id = startTask(*world->holdPrompt(project));
    ASSERT_FALSE(id.empty());
    daemon->waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "running" || t["status"] == "waitingApproval"; });

    json cut = daemon->cutTurnByRestart(id);
    EXPECT_EQ(cut["origin"], "watch");
    // The stop is no crash: the signal that ended the agent is no exit code of its own.
    for (const auto& state : statesSince(0, id))
        EXPECT_EQ(state.value("lastMessage", "").find("退出码"), std::string::npos) << state.dump();
    world->sessionAtTheComputer(*daemon);
    const auto fresh = DaemonHarness::snapshotTask(daemon->freshSnapshot(), id);
    ASSERT_TRUE(fresh) << "the cut task left the list\n" << daemon->log();
    EXPECT_EQ((*fresh)["status"], "interrupted") << fresh->dump();
    EXPECT_EQ((*fresh)["title"], cut["title"]);
    EXPECT_EQ((*fresh)["origin"], "watch");

    const std::size_t from = daemon->phoneEvents().size();
    json result = daemon->command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "say hi"}}}});
    if (auto refusal = world->cutFollowUpRefusal()) {
        EXPECT_EQ(result["ok"], false) << result.dump();
        EXPECT_EQ(result["error"], *refusal) << result.dump();
        EXPECT_EQ((*DaemonHarness::snapshotTask(daemon->freshSnapshot(), id))["status"], "interrupted");
    } else {
        // The session goes on (the fake model holds again where the history it is sent holds).
        ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
        const std::string next = result["taskId"];
        EXPECT_TRUE(daemon->waitUntil([&] {
            for (const auto& state : statesSince(from, next))
                if (state["status"] == "running" || state["status"] == "completed") return true;
            return false;
        })) << daemon->log();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAgentThatCanBeCut, CutPhoneTurns,
                         ::testing::Values(road<OpenCodeWorld>("opencode"), road<PiWorld>("pi"), road<HermesWorld>("hermes"),
                                           road<DshWorld>("dsh")),
                         roadName);

// A stop the phone asked for stays a stop, whatever the agent's own store says of the session
// afterwards, and no "done" notification follows it.
class StoppedPhoneTurns : public PhoneTaskRecords {};

TEST_P(StoppedPhoneTurns, AnInterruptedTaskStaysInterrupted) {
    const std::string id = startTask(*world->holdPrompt(project));
    ASSERT_FALSE(id.empty());
    daemon->waitPhoneTaskSeen(id, [](const json& t) { return t["status"] == "running" || t["status"] == "waitingApproval"; });
    ASSERT_TRUE(world->holdingTheTurn()) << daemon->log();
    json result = daemon->command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    daemon->waitPhoneTaskSeen(
        id, [&](const json& t) { return t["status"] == "interrupted" && world->stoppedRunEnded(*daemon, t); });
    const auto checkStopped = [&] {
        const auto states = statesSince(0, id);
        bool stopped = false;
        for (const auto& state : states) {
            stopped = stopped || state["status"] == "interrupted";
            if (stopped) {
                EXPECT_EQ(state["status"], "interrupted") << state.dump();
            }
        }
        for (const auto& notify : daemon->phoneEvents("notify")) {
            if (notify["notify"].value("taskId", "") == id) {
                EXPECT_NE(notify["notify"]["category"], "TASK_DONE") << notify.dump();
            }
        }
    };
    ASSERT_TRUE(world->sessionAtTheComputer(*daemon)) << daemon->log();
    checkStopped();
    const auto fresh = DaemonHarness::snapshotTask(daemon->freshSnapshot(), id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["status"], "interrupted") << fresh->dump();

    // After a restart too.
    restart();
    world->sessionAtTheComputer(*daemon);
    const auto again = DaemonHarness::snapshotTask(daemon->freshSnapshot(), id);
    ASSERT_TRUE(again) << daemon->log();
    EXPECT_EQ((*again)["status"], "interrupted") << again->dump();
}

INSTANTIATE_TEST_SUITE_P(EveryAgentWithAReader, StoppedPhoneTurns,
                         ::testing::Values(road<OpenCodeWorld>("opencode"), road<PiWorld>("pi"), road<HermesWorld>("hermes"),
                                           road<DshWorld>("dsh")),
                         roadName);

// A phone task whose run fails before its agent records anything stays listed, failed with the
// agent's reason, after a restart too, until the phone deletes it, although neither agent deletes
// sessions of its own: pi never logged in, a hermes that crashes at start.
struct FailedStart {
    std::string name;
    std::function<DaemonHarness::Options()> options;
    json start;
};

void PrintTo(const FailedStart& start, std::ostream* out) { *out << start.name; }

class FailedPhoneTasks : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedPhoneTasks, AFailedTaskStaysListedWithItsReason) {
    DaemonHarness::Options options = GetParam().options();
    options.environment["PATH"] = "/usr/bin:/bin";
    options.files["home/project/README"] = "the project\n";
    DaemonHarness daemon(options);
    daemon.pairPhone();
    json start = GetParam().start;
    start["projectPath"] = (daemon.home() / "project").string();
    json result = daemon.command({{"kind", "startTask"}, {"startTask", start}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    const std::string id = result["taskId"];
    const json failed = daemon.waitPhoneTask(id, [](const json& t) { return t["status"] == "failed"; });
    const std::string reason = failed.value("lastMessage", "");
    ASSERT_FALSE(reason.empty()) << failed.dump();

    const auto expectListed = [&](const char* when) {
        const auto listed = DaemonHarness::snapshotTask(daemon.freshSnapshot(), id);
        ASSERT_TRUE(listed) << "the failed task left the list " << when << "\n" << daemon.log();
        EXPECT_EQ((*listed)["status"], "failed") << when << listed->dump();
        EXPECT_EQ((*listed)["lastMessage"], reason) << when;
        EXPECT_EQ((*listed)["origin"], "watch") << when;
    };
    expectListed("at once");
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    daemon.restartPaired();
    expectListed("after a restart");
    for (const auto& event : daemon.phoneEvents("taskRemoved")) EXPECT_NE(event["taskId"], id) << daemon.log();

    result = daemon.command({{"kind", "deleteTask"}, {"deleteTask", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon.log();
    EXPECT_EQ(daemon.waitPhoneEvent("taskRemoved")["taskId"], id);
    EXPECT_FALSE(DaemonHarness::snapshotTask(daemon.freshSnapshot(), id)) << "listed after its deletion";
    const auto cutTurns = daemon.dataFolder() / "cut-turns.json";  // none is as good as none of it
    EXPECT_EQ(testsupport::readFile(cutTurns).find(id), std::string::npos) << testsupport::readFile(cutTurns);
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
    daemon.restartPaired();
    EXPECT_FALSE(DaemonHarness::snapshotTask(daemon.freshSnapshot(), id)) << "back after a restart";
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

INSTANTIATE_TEST_SUITE_P(BeforeTheAgentRecordsIt, FailedPhoneTasks,
                         ::testing::Values(FailedStart{"pi_never_logged_in",
                                                       [] {
                                                           DaemonHarness::Options options;
                                                           options.environment = pitest::piOfflineEnvironment();
                                                           options.links["home/.local/bin/pi"] = pitest::realPi();
                                                           return options;
                                                       },
                                                       {{"source", "pi"}, {"prompt", "say hi"}}},
                                           FailedStart{"hermes_crashing_at_start",
                                                       [] {
                                                           DaemonHarness::Options options;
                                                           options.links["home/.local/bin/hermes"] =
                                                               std::string(WENDRO_SOURCE_DIR) +
                                                               "/tests/fixtures/fake-hermes/hermes";
                                                           return options;
                                                       },
                                                       {{"source", "hermes"}, {"prompt", "crash"}}}),
                         [](const ::testing::TestParamInfo<FailedStart>& param) { return param.param.name; });

}  // namespace
}  // namespace wendro::testing
