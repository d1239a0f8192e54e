// The harness itself: its admin requests wait for the daemon's answer as the command line does,
// so a request the daemon is still working on (a slow relay, a loaded machine) is not cut short;
// a failed wait carries the own words of the peers beside the daemon.
#include "WendroHostKit/DaemonHarness.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <signal.h>

namespace wendro::testing {
namespace {

TEST(DaemonHarness, APairingTheRelayAnswersSlowlyStillReachesThePhone) {
    DaemonHarness daemon;
    daemon.relay().control({{"op", "rest"}, {"method", "POST"}, {"path", "/agent/register"}, {"delayMs", 12'000}});
    const nlohmann::json snapshot = daemon.pairPhone();
    EXPECT_TRUE(snapshot.contains("agents")) << snapshot.dump();
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

// A gateway's own fault, logged long before its last lines, and an agent's log folder, of which
// the newest file is the one being written.
TEST(DaemonHarness, AFailedWaitCarriesThePeersOwnWords) {
    const testsupport::TempFolder peers("wendro-peer-logs");
    std::string gateway =
        "[gateway] loading plugins\n"
        "[state] StateDatabaseCoordinatorContentionError: another OpenClaw process owns state-lifecycle\n";
    for (int i = 0; i < 100; ++i) gateway += "[gateway] retry " + std::to_string(i) + "\n";
    testsupport::writeFile(peers.path() / "gateway.log", gateway);
    DaemonHarness::Options options;
    options.peerLogs["the gateway"] = peers.path() / "gateway.log";
    options.peerLogs["the agent"] = "data/agent/log";
    DaemonHarness daemon(options);
    testsupport::writeFile(daemon.root() / "data/agent/log/old.log", "level=ERROR an old run\n");
    std::filesystem::last_write_time(daemon.root() / "data/agent/log/old.log",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    testsupport::writeFile(daemon.root() / "data/agent/log/new.log", "level=ERROR model unreachable\nlevel=INFO exit\n");

    const std::string text = daemon.failureLog();
    EXPECT_NE(text.find("daemon log:\n"), std::string::npos) << text;
    const auto own = text.find("the gateway's own log");
    ASSERT_NE(own, std::string::npos) << text;
    EXPECT_NE(text.find("StateDatabaseCoordinatorContentionError: another OpenClaw process owns state-lifecycle", own),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[gateway] retry 99", own), std::string::npos) << text;
    EXPECT_EQ(text.find("[gateway] retry 50", own), std::string::npos) << text;
    EXPECT_NE(text.find("level=ERROR model unreachable"), std::string::npos) << text;
    EXPECT_EQ(text.find("an old run"), std::string::npos) << text;
    EXPECT_EQ(daemon.stop(SIGTERM), (ProcessExit{true, 0})) << daemon.log();
}

}  // namespace
}  // namespace wendro::testing
