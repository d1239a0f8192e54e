// The harness itself: its admin requests wait for the daemon's answer as the command line does,
// so a request the daemon is still working on (a slow relay, a loaded machine) is not cut short.
#include "WendroHostKit/DaemonHarness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace wendro::testing
