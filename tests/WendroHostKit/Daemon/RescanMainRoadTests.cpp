// The admin request that looks for agents again, on the real daemon: one rescan brings in what
// changed on the computer since the last look, without waiting for the watchers and the periodic
// polls.
#include "WendroConnectors/Codex/CodexDatabases.hpp"
#include "WendroConnectors/OpenClaw/ScriptedGateway.hpp"
#include "WendroHostKit/DaemonHarness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>

namespace wendro::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string exampleAgent() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) +
                             "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    if (!fs::exists(path)) throw std::runtime_error("the ACP SDK example agent is missing: run scripts/setup --test");
    return path;
}

std::optional<ConnectorStatus> row(const AdminResponse& answer, const std::string& selector) {
    if (!answer.status) return std::nullopt;
    for (const auto& connector : answer.status->connectors)
        if (connector.selector() == selector) return connector;
    return std::nullopt;
}

AdminResponse rescan(DaemonHarness& daemon) {
    auto answer = daemon.admin(AdminRequest::make(AdminRequest::Kind::redetectAgents));
    if (!answer.ok) throw std::runtime_error("redetect failed: " + answer.error.value_or("?"));
    return answer;
}

// A daemon whose OpenClaw gateway is configured by the environment only: its state folder holds
// no openclaw.json, which its presence probe calls degraded.
DaemonHarness::Options gatewayOptions(const ScriptedGateway& gateway) {
    DaemonHarness::Options options;
    options.environment["PATH"] = "/usr/bin:/bin";
    options.environment["OPENCLAW_GATEWAY_PORT"] = std::to_string(gateway.port);
    options.environment["OPENCLAW_GATEWAY_TOKEN"] = "rescan-token";
    options.files["home/.openclaw/workspace/README"] = "OpenClaw's workspace\n";
    options.files["home/work/README"] = "a project\n";
    return options;
}

// The gateway is up and the connector on it: its row says so, over the probe's degraded word.
void connectTheGateway(DaemonHarness& daemon) {
    json result = daemon.command(
        {{"kind", "setConnectorEnabled"}, {"setConnectorEnabled", {{"connector", "openclaw"}, {"enabled", true}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    ASSERT_TRUE(daemon.waitForLog("已连上 OpenClaw Gateway")) << daemon.log();
    ASSERT_TRUE(daemon.waitUntil([&] {
        const auto openclaw = row(daemon.status(), "openclaw");
        return openclaw && openclaw->health == "ok";
    })) << daemon.log();
}

// One daemon for the three changes: the gateway connected, Codex's history present but empty, and
// polls of that history an hour apart.
TEST(RescanMainRoad, OneRescanSeesANewAcpManifestTheGatewaysHealthAndNewCodexHistory) {
    ScriptedGateway gateway(R"({"token":"rescan-token"})");
    DaemonHarness::Options options = gatewayOptions(gateway);
    options.files["cfg/wendro/settings.json"] = json{{"pollInterval", 3600}}.dump();
    DaemonHarness daemon(options);
    fs::create_directories(daemon.home() / ".codex");
    CodexDatabases codex(daemon.home() / ".codex");
    daemon.pairPhone();
    connectTheGateway(daemon);
    if (::testing::Test::HasFatalFailure()) return;

    // Codex's history gets a thread, and an ACP manifest arrives; then one rescan.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    codex.thread({.id = "019a0000-0000-7000-8000-00000000c0de",
                  .cwd = (daemon.home() / "work").string(),
                  .title = SQLiteValue::text("typed at the desk"),
                  .createdAt = SQLiteValue::integer(now.count()),
                  .updatedAt = SQLiteValue::integer(now.count())});
    const auto eventsBefore = daemon.phoneEvents().size();
    {
        const fs::path folder = daemon.home() / ".wendro/agents";
        fs::create_directories(folder);
        const fs::path temporary = daemon.root() / "late.json";
        std::ofstream(temporary)
            << json{{"id", "late"}, {"name", "Late agent"}, {"command", "/usr/bin/node"}, {"args", {exampleAgent()}}}.dump();
        fs::rename(temporary, folder / "late.json");
    }
    AdminResponse answer = rescan(daemon);

    const auto late = row(answer, "acp:late");
    EXPECT_TRUE(late) << "the manifest is not in the rescan's answer";
    if (late) {
        EXPECT_EQ(late->name, "Late agent");
    }
    const auto openclaw = row(answer, "openclaw");
    ASSERT_TRUE(openclaw);
    EXPECT_EQ(openclaw->health, "ok") << openclaw->summary << "\n" << daemon.log();
    // The phone hears of the thread from this rescan; the next poll is an hour away.
    const std::string thread = "codex:019a0000-0000-7000-8000-00000000c0de";
    ASSERT_TRUE(daemon.waitUntil([&] { return daemon.taskSince(eventsBefore, thread).has_value(); })) << daemon.log();
    EXPECT_EQ((*daemon.taskSince(eventsBefore, thread))["title"], "typed at the desk");

    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// The openclaw rows of the phone's snapshots from the `from`th event on that do not say ok.
std::vector<json> gatewayRowsNotOk(const DaemonHarness& daemon, std::size_t from) {
    std::vector<json> rows;
    const auto events = daemon.phoneEvents();
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].contains("snapshot"))
            for (const auto& connector : events[i]["snapshot"]["agents"][0]["connectors"])
                if (connector["kind"] == "openclaw" && connector.value("status", "") != "ok") rows.push_back(connector);
    return rows;
}

// Each change where the probes look (here Pi's folder coming and going) makes them look again
// and replaces every row's health with their word, which the connectors that watch their own
// agent then report again; a rescan does the same. While the gateway stays connected, neither
// the phone nor a rescan's answer ever hears the probe's degraded word for it.
TEST(RescanMainRoad, TheConnectedGatewaysRowOutlastsEveryLookOfTheProbes) {
    ScriptedGateway gateway(R"({"token":"rescan-token"})");
    DaemonHarness daemon(gatewayOptions(gateway));
    daemon.pairPhone();
    connectTheGateway(daemon);
    if (::testing::Test::HasFatalFailure()) return;
    const auto from = daemon.phoneEvents().size();

    const fs::path pi = daemon.home() / ".pi/agent";
    for (int round = 1; round <= 6; ++round) {
        const bool present = round % 2 == 1;
        if (present) fs::create_directories(pi);
        else fs::remove_all(pi);
        // The probes' own look, seen by the phone (Pi without its folder or program has no row).
        ASSERT_TRUE(daemon.waitUntil([&] {
            const auto events = daemon.phoneEvents("snapshot");
            if (events.empty()) return false;
            bool available = false;
            for (const auto& connector : events.back()["snapshot"]["agents"][0]["connectors"])
                if (connector["kind"] == "pi") available = connector.value("available", false);
            return available == present;
        })) << "round "
            << round << "\n"
            << daemon.log();
        const auto openclaw = row(rescan(daemon), "openclaw");
        ASSERT_TRUE(openclaw);
        EXPECT_EQ(openclaw->health, "ok") << "round " << round << ": " << openclaw->summary;
    }
    const auto openclaw = row(daemon.status(), "openclaw");
    ASSERT_TRUE(openclaw);
    EXPECT_EQ(openclaw->health, "ok") << openclaw->summary;
    for (const auto& wrong : gatewayRowsNotOk(daemon, from)) ADD_FAILURE() << "the phone heard " << wrong.dump();

    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
