// The real `wendro daemon` against the fixtures relay and phone, on a computer without agents.
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/Files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;

using testsupport::readFile;

const json* row(const json& agent, const std::string& kind) {
    for (const auto& connector : agent["connectors"])
        if (connector["kind"] == kind) return &connector;
    return nullptr;
}

// Pairing, the phone's snapshot with the rows a computer without agents has, a sealed command
// with its sealed result, and the status the command line reads.
TEST(DaemonMainRoad, PairsAndAnswersTheSealedPhoneHonestly) {
    DaemonHarness daemon;
    const json snapshot = daemon.pairPhone();
    ASSERT_EQ(snapshot["agents"].size(), 1u);
    const json& agent = snapshot["agents"][0];
    EXPECT_EQ(agent["agentId"], daemon.agentId());

    // Codex and Claude Code are reported as missing; the other four are left out.
    ASSERT_EQ(agent["connectors"].size(), 2u) << agent.dump();
    for (const char* kind : {"codex", "claude"}) {
        const json* r = row(agent, kind);
        ASSERT_TRUE(r) << kind;
        EXPECT_EQ((*r)["available"], false) << kind;
        EXPECT_EQ((*r)["status"], "degraded") << kind;
    }
    EXPECT_EQ((*row(agent, "codex"))["displayName"], "Codex");
    EXPECT_EQ((*row(agent, "codex"))["lastError"], "本机未检测到 Codex：" + daemon.home().string() + "/.codex");
    EXPECT_EQ((*row(agent, "claude"))["lastError"], "本机未检测到 Claude Code");
    // Worktrees, change review, file fetch and the workspace are there; the Claude Code
    // connector can be restarted.
    EXPECT_EQ(agent["worktrees"], true);
    EXPECT_EQ(agent["workspace"], true);
    EXPECT_EQ(agent["canRestartConnectors"], true);
    EXPECT_FALSE(agent["capabilities"].contains("fetchFile"));     // absent: there
    EXPECT_FALSE(agent["capabilities"].contains("fetchChanges"));  // absent: there

    // A sealed command and its sealed result.
    json result = daemon.command(
        {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "claude"}, {"enabled", false}}}});
    EXPECT_EQ(result["ok"], true) << result.dump();
    ASSERT_TRUE(daemon.waitUntil([&] {
        const auto status = daemon.status();
        for (const auto& c : status.status->connectors)
            if (c.kind == "claude") return !c.enabled;
        return false;
    }));
    const std::string settings = readFile(daemon.configFolder() / "settings.json");
    EXPECT_NE(settings.find("\"claude\" : false"), std::string::npos) << settings;

    // A task on an agent this build cannot drive is refused with the dispatcher's text.
    result = daemon.command({{"kind", "startTask"},
                             {"startTask", {{"source", "codex"}, {"projectPath", daemon.home().string()}, {"prompt", "hi"}}}});
    EXPECT_EQ(result["ok"], false);

    const auto status = daemon.status();
    ASSERT_TRUE(status.ok);
    EXPECT_TRUE(status.status->paired);
    EXPECT_EQ(status.status->connection, "connected");
    ASSERT_EQ(status.status->connectors.size(), 2u);
    EXPECT_EQ(status.status->connectors[0].summary, "本机未检测到 Codex：" + daemon.home().string() + "/.codex");
    EXPECT_EQ(status.status->connectors[1].summary, "已停用");
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

// The relay revokes the pairing: the stored credentials go, the host is unpaired.
TEST(DaemonMainRoad, RevocationDeletesTheStoredPairing) {
    DaemonHarness daemon;
    daemon.pairPhone();
    ASSERT_TRUE(std::filesystem::exists(daemon.configFolder() / "credentials.json"));
    daemon.relay().control({{"op", "close"}, {"code", 4001}, {"reason", "revoked"}});
    ASSERT_TRUE(daemon.waitUntil([&] { return !std::filesystem::exists(daemon.configFolder() / "credentials.json"); }));
    const auto status = daemon.status();
    EXPECT_FALSE(status.status->paired);
    EXPECT_EQ(status.status->lastError, "配对已被撤销，请重新配对");
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0}));
}

// Killed outright right after a save began, every host file is still whole JSON.
TEST(DaemonMainRoad, KillDuringShutdownLeavesEveryFileWhole) {
    DaemonHarness daemon;
    daemon.pairPhone();
    daemon.child().signal(SIGTERM);
    daemon.stop(SIGKILL);
    for (const auto& folder : {daemon.dataFolder(), daemon.configFolder()}) {
        if (!std::filesystem::exists(folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() != ".json") continue;
            EXPECT_FALSE(json::parse(readFile(entry.path()), nullptr, false).is_discarded()) << entry.path();
        }
    }
}

// The phone's pictures older than a week are removed when the daemon starts, paired or not;
// younger ones stay for the agent.
TEST(DaemonMainRoad, StartUpRemovesPicturesOlderThanAWeek) {
    namespace fs = std::filesystem;
    DaemonHarness daemon;
    daemon.stop(SIGTERM);
    const fs::path inbox = daemon.dataFolder() / "attachments";
    for (const auto& [folder, days] : {std::pair{"cmd-old", 8}, std::pair{"cmd-new", 6}}) {
        fs::create_directories(inbox / folder);
        std::ofstream(inbox / folder / "0.png") << "png";
        fs::last_write_time(inbox / folder, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    }
    daemon.restart();
    EXPECT_TRUE(daemon.waitUntil([&] { return !fs::exists(inbox / "cmd-old"); })) << daemon.log();
    EXPECT_TRUE(fs::exists(inbox / "cmd-new" / "0.png"));
}

}  // namespace
}  // namespace wendro::testing
