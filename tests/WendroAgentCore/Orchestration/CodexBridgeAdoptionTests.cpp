// Moving the Codex connector onto a live desktop bridge and back, over the real assembly with a
// fake Codex connector; the bridge's pauses run on the manual clock.
#include "WendroAgentCore/Orchestration/OrchestrationFixture.hpp"

#include <climits>

namespace wendro::testing {
namespace {

using namespace std::chrono_literals;

class CodexBridgeTest : public OrchestrationTest {
protected:
    void SetUp() override {
        assemble(CredentialLoad{pairedCredentials(PairKey::random())});
        run(host->start());
        ASSERT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));
        journal.clear();
    }

    // One sharing refresh, with the clock moved on for every pause it takes; the number of
    // pauses it took.
    int refresh() {
        auto done = spawn(orchestrationOf->refreshSharing());
        int pauses = 0;
        while (!*done && pauses < 500) {
            clock.advance(CodexBridgeHandover::adoptionPause);
            settle();
            ++pauses;
        }
        EXPECT_TRUE(*done) << "the refresh never ended";
        return pauses;
    }

    bool journaled(const std::string& line) const { return std::find(journal.begin(), journal.end(), line) != journal.end(); }
};

// An idle connector on the host's own app-server moves to a bridge that appears, and to the
// bridge's next run when its descriptor changes; a bridge that vanishes while Codex is switched
// off leaves no connector behind.
TEST_F(CodexBridgeTest, AnIdleConnectorMovesToTheBridgeAndBack) {
    const auto bridge = liveBridge();
    advertisedBridge = bridge;
    refresh();
    EXPECT_EQ(journal, (Journal{"codex.handoff", "codex.stop", "codex.stopped", "codex.start bridge", "codex.started"}));
    EXPECT_TRUE(codexBridge().usingDesktopBridge());
    EXPECT_EQ(codexBridge().descriptor(), bridge);
    EXPECT_FALSE(codexBridge().launching());
    EXPECT_FALSE(codexBridge().awaitingDesktop());
    EXPECT_EQ(codexBridge().failedDescriptor(), std::nullopt);

    // Nothing changed: nothing happens.
    journal.clear();
    refresh();
    EXPECT_TRUE(journal.empty());

    // The same process writes a new token: a new handover.
    const auto renewed = liveBridge(std::string(32, 'u'));
    advertisedBridge = renewed;
    refresh();
    EXPECT_EQ(codexBridge().descriptor(), renewed);
    EXPECT_EQ(codexBuilds.back(), renewed);

    // Codex switched off, then the bridge goes away: the connector on it is retired for good.
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, false));
    advertisedBridge.reset();
    const auto builds = codexBuilds.size();
    journal.clear();
    refresh();
    EXPECT_TRUE(journaled("codex.handoff"));
    EXPECT_EQ(codexBuilds.size(), builds);
    EXPECT_FALSE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_FALSE(codexBridge().usingDesktopBridge());
    EXPECT_EQ(codexBridge().descriptor(), std::nullopt);
}

// A bridge whose app-server never reports ready: a hundred tries 200 ms apart, then the host's
// own app-server, and the bridge is tried again only once its readiness probe says yes.
TEST_F(CodexBridgeTest, ABridgeThatNeverGetsReadyIsRememberedUntilItSaysItIs) {
    codexReadyOnStart = false;
    const auto bridge = liveBridge();
    advertisedBridge = bridge;
    EXPECT_GE(refresh(), CodexBridgeHandover::adoptionAttempts);
    EXPECT_EQ(codexBridge().failedDescriptor(), bridge);
    EXPECT_TRUE(codexBridge().awaitingDesktop());
    EXPECT_FALSE(codexBridge().launching());
    EXPECT_FALSE(codexBridge().usingDesktopBridge());
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_EQ(codexBuilds.back(), std::nullopt);  // the host's own app-server again

    const auto builds = codexBuilds.size();
    refresh();
    refresh();
    EXPECT_EQ(readinessAsked, (std::vector<CodexBridgeDescriptor>{bridge, bridge}));
    EXPECT_EQ(codexBuilds.size(), builds);

    bridgeAnswersReady = true;
    codexReadyOnStart = true;
    refresh();
    EXPECT_TRUE(codexBridge().usingDesktopBridge());
    EXPECT_EQ(codexBridge().failedDescriptor(), std::nullopt);
    EXPECT_FALSE(codexBridge().awaitingDesktop());
}

// No connector can be built on the bridge at all: the bridge is still remembered as failed, so
// the next refreshes do not spend another twenty seconds on it while nothing has changed.
TEST_F(CodexBridgeTest, AFailedAdoptionIsNotRetriedWhileNothingChanged) {
    bridgeLauncher = false;
    const auto bridge = liveBridge();
    advertisedBridge = bridge;
    ::testing::internal::CaptureStderr();
    refresh();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(codexBridge().failedDescriptor(), bridge);
    EXPECT_TRUE(codexBridge().awaitingDesktop());
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));

    const auto builds = codexBuilds.size();
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(codexBuilds.size(), builds);
    EXPECT_EQ(readinessAsked.size(), 2u);
}

// A connector with a phone command or a live task refuses every handover; it is never stopped.
TEST_F(CodexBridgeTest, ABusyConnectorKeepsItsAppServer) {
    codex->busy = true;
    advertisedBridge = liveBridge();
    refresh();
    refresh();
    EXPECT_EQ(journal, (Journal{"codex.handoff refused", "codex.handoff refused"}));
    EXPECT_FALSE(codexBridge().launching());
    EXPECT_FALSE(codexBridge().usingDesktopBridge());
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));

    codex->busy = false;
    refresh();
    EXPECT_TRUE(codexBridge().usingDesktopBridge());
}

// A descriptor whose process is gone, or whose id names a process group, is no bridge.
TEST_F(CodexBridgeTest, ADescriptorWithoutALiveProcessIsIgnored) {
    for (std::int32_t pid : {INT_MAX, 0, -1}) {
        auto bridge = liveBridge();
        bridge.pid = pid;
        advertisedBridge = bridge;
        refresh();
        orchestrationOf->reconcileConnectors();
        settle();
        EXPECT_TRUE(journal.empty()) << pid;
        EXPECT_FALSE(codexBridge().usingDesktopBridge());
    }
}

}  // namespace
}  // namespace wendro::testing
