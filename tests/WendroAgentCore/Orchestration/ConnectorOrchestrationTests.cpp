// The orchestration's start-up and shutdown order, with fake connectors whose starts and stops
// take as long as the test holds them.
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationFixture.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/Files.hpp"

#include <fstream>
#include <future>
#include <sys/stat.h>

namespace wendro::testing {
namespace {

// Probes run before the credentials are read; then the relay session, then the connectors;
// the host is ready only at the end of that chain.
TEST_F(OrchestrationTest, StartUpRunsInItsOrder) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    EXPECT_EQ(probes.load(), 0);  // assembly probes nothing
    codexStartGate = std::make_shared<Gate>(io);
    run(host->start());
    EXPECT_EQ(probes.load(), 3);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_TRUE(host->lifecycle().isReady());
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0], "relay.session");
    EXPECT_EQ(journal[1], "codex.start");  // still held by its gate
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::claude));
    EXPECT_NE(std::find(journal.begin(), journal.end(), "claude.sweep"), journal.end());
    codex->startGate->open();
    settle();
    EXPECT_EQ(journal.back(), "codex.started");

    // Unpaired, nothing starts even though every connector is enabled.
    journal.clear();
    assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    EXPECT_TRUE(host->lifecycle().isReady());
    EXPECT_TRUE(journal.empty()) << journal.front();
}

// Hooks brought up to date at the Claude connector's start make the presence probes run again:
// on the blocking pool, as every probe, never on the main context.
TEST_F(OrchestrationTest, ProbesAfterAHooksUpgradeRunOffTheMainContext) {
    claudeHooksOutdated = true;
    assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    run(host->start());
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return probes.load() >= 6; })) << probes.load();
    settle();
    EXPECT_EQ(probesOnMain.load(), 0);
}

namespace fs = std::filesystem;

// Made `days` days ago, as the inbox sees it.
void backdate(const fs::path& path, int days) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// The tool server, the inbox clean-up and the Codex observer do not wait for the credentials:
// all three have done their first work while the credential load is still held. The shutdown
// withdraws the tool address and ends the clean-up loop.
TEST_F(OrchestrationTest, ServicesStartBeforeTheCredentialLoad) {
    withToolAPI = true;
    withCodexHistory = true;
    clock.setNow(std::chrono::system_clock::now());  // the inbox ages folders by the host's clock
    std::promise<void> release;
    loadHeld = release.get_future().share();
    const fs::path inbox = tmp.path() / "data/attachments";
    fs::create_directories(inbox / "old-command");
    fs::create_directories(inbox / "new-command");
    backdate(inbox / "old-command", 8);
    backdate(inbox / "new-command", 6);

    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    ASSERT_TRUE(parts.parts.inbox);
    EXPECT_TRUE(fs::exists(inbox / "old-command"));  // the assembly cleans nothing
    auto started = spawn(host->start());
    ASSERT_TRUE(testsupport::runUntil(io,
                                      [&] {
                                          return loads.load() == 1 && parts.parts.toolsConfiguration->get().has_value() &&
                                                 codexHistoryReads->load() > 0 && !fs::exists(inbox / "old-command");
                                      }))
        << "tools " << parts.parts.toolsConfiguration->get().has_value() << ", history reads " << codexHistoryReads->load()
        << ", old folder " << fs::exists(inbox / "old-command");
    EXPECT_FALSE(*started);
    EXPECT_FALSE(host->lifecycle().isReady());
    EXPECT_TRUE(journal.empty()) << journal.front();  // no relay session, no connector yet
    EXPECT_TRUE(fs::exists(inbox / "new-command"));
    const auto tools = *parts.parts.toolsConfiguration->get();
    EXPECT_EQ(tools.toolsURL, "http://127.0.0.1:" + std::to_string(orchestrationOf->toolServer()->port().value_or(0)));

    release.set_value();
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return *started; }));
    settle();
    EXPECT_TRUE(host->lifecycle().isReady());
    EXPECT_EQ(journal.front(), "relay.session");

    // The next clean-up comes a day later; the shutdown ends the loop before it.
    fs::create_directories(inbox / "older-command");
    backdate(inbox / "older-command", 9);
    run(host->shutdown());
    EXPECT_FALSE(parts.parts.toolsConfiguration->get().has_value());
    EXPECT_EQ(orchestrationOf->toolServer(), nullptr);
    clock.advance(std::chrono::hours(25));
    settle();
    EXPECT_TRUE(fs::exists(inbox / "older-command"));
}

// Without an inbox folder there is no inbox and no clean-up; start-up goes on as before.
TEST_F(OrchestrationTest, NoInboxFolderNoCleanUp) {
    noInbox = true;
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    EXPECT_EQ(parts.parts.inbox, nullptr);
    run(host->start());
    EXPECT_TRUE(host->lifecycle().isReady());
}

// Where no desktop bridge can run and no artifact is held, the sharing refresh does not wake; a
// recorded artifact brings the 15 s refresh back, which drops it once expired, and then it rests.
TEST_F(OrchestrationTest, TheSharingRefreshRestsWhileThereIsNothingToRefresh) {
    codexDesktopBridges = false;
    noInbox = true;
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    settle();
    const std::size_t resting = clock.sleeperCount();
    auto& artifacts = *parts.parts.store;
    Artifact artifact{.id = "a1", .kind = ArtifactKind::link, .title = "t", .createdAt = "c"};
    artifact.expiresAt = ProtocolJSON::timestamp(clock.now() + std::chrono::seconds(20));
    artifacts.recordArtifact(artifact, "codex:t1", std::nullopt);
    for (int second = 0; second < 7; ++second) {  // the store's delayed saves are written
        clock.advance(std::chrono::seconds(1));
        settle();
    }
    EXPECT_EQ(clock.sleeperCount(), resting + 1) << "the refresh waits for its 15 s again";
    clock.advance(std::chrono::seconds(8));
    settle();
    EXPECT_EQ(artifacts.artifacts("codex:t1").size(), 1u);
    clock.advance(std::chrono::seconds(15));
    settle();
    EXPECT_TRUE(artifacts.artifacts("codex:t1").empty()) << "expired, and dropped at the next refresh";
    clock.advance(std::chrono::seconds(60));
    settle();
    EXPECT_EQ(clock.sleeperCount(), resting) << "nothing left to refresh";
    run(host->shutdown());
}

// Without Codex the history observer looks again only when something changes: a new Codex home
// setting is such a change.
TEST_F(OrchestrationTest, ANewCodexHomeWakesTheObserverThatWaitsForCodex) {
    withCodexHistory = true;
    codexHome = (tmp.path() / "home/.codex").string();
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    // The read runs on the blocking pool; the pass ends on the main context with the observer's
    // status, and only then does the observer wait (the clock must not move before that).
    ASSERT_TRUE(testsupport::runUntil(io, [&] {
        const auto& observer = orchestrationOf->historyObserver();
        return observer && observer->statusText().starts_with("未找到 Codex 数据库");
    }));
    settle();
    EXPECT_EQ(codexHistoryReads->load(), 1);
    clock.advance(std::chrono::seconds(60));
    settle();
    EXPECT_EQ(codexHistoryReads->load(), 1);
    orchestrationOf->agentHomeChanged();
    EXPECT_TRUE(testsupport::runUntil(io, [&] { return codexHistoryReads->load() == 2; }));
    run(host->shutdown());
}

// Shutdown waits for a start in flight, stops the connectors in order, writes the phone task
// that a connector recorded (its delayed save has not come yet) and only then stops the relay.
TEST_F(OrchestrationTest, ShutdownStopsInOrderAndWritesPendingSaves) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    codexStartGate = std::make_shared<Gate>(io);
    run(host->start());
    auto relayStop = std::make_shared<Gate>(io);
    sessions.back()->stopGate = relayStop;
    journal.clear();

    auto done = spawn(host->shutdown());
    EXPECT_FALSE(*done);
    EXPECT_TRUE(journal.empty());  // waiting for the Codex start in flight
    codex->startGate->open();
    settle();
    // The relay stop hangs: the phone task is on disk already.
    EXPECT_FALSE(*done);
    EXPECT_NE(phoneTasksFile().find("codex:thread-1"), std::string::npos) << phoneTasksFile();
    const Journal order(journal.begin(), journal.end());
    const Journal expected = {"codex.started", "claude.shutdown", "codex.stop", "codex.stopped", "pi.endRuns"};
    EXPECT_EQ(order, expected);
    relayStop->open();
    settle();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(sessions.back()->stopped);
    EXPECT_FALSE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_FALSE(orchestrationOf->isRunning(ConnectorKind::claude));
    EXPECT_FALSE(host->lifecycle().isReady());
}

// The Codex row's summary says how the app-server is doing while the connector runs, and the
// history observer's status line reaches the host.
TEST_F(OrchestrationTest, CodexStatusesReachTheHost) {
    withCodexHistory = true;
    codexHome = (tmp.path() / "home/.codex").string();
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    EXPECT_EQ(host->status().historyStatus(), "尚未读取 Codex");
    run(host->start());
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return host->status().historyStatus().starts_with("未找到 Codex 数据库："); }))
        << host->status().historyStatus();
    auto codexRow = [&] {
        run(host->status().refresh());
        for (const auto& row : host->status().connectors().connectorInfos())
            if (row.kind == ConnectorKind::codex) return row;
        ADD_FAILURE() << "no Codex row";
        return ConnectorInfo{};
    };
    ConnectorInfo row = codexRow();
    EXPECT_EQ(host->status().connectorSummary(row), connectorSummaryText(row) + " · app-server：运行中");
    codex->report(CodexConnectorStatus::Phase::restarting);
    settle();
    EXPECT_EQ(host->status().connectorSummary(row), connectorSummaryText(row) + " · app-server：已退出，0 秒后重启");
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, false));
    row = codexRow();
    EXPECT_EQ(host->status().connectorSummary(row), "已停用");
    row.enabled = true;  // the stopped connector adds nothing
    EXPECT_EQ(host->status().connectorSummary(row), connectorSummaryText(row));
    run(host->shutdown());
}

// Manifests the ACP discovery rejected are kept on the host.
TEST_F(OrchestrationTest, RejectedAcpManifestsReachTheHost) {
    withAcp = true;
    const fs::path agents = tmp.path() / "home/.wendro/agents";
    fs::create_directories(agents);
    std::ofstream(agents / "broken.json") << "{";
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return !host->status().connectors().manifestProblems().empty(); }));
    EXPECT_EQ(host->status().connectors().manifestProblems().front().file, (agents / "broken.json").string());
    EXPECT_FALSE(host->status().connectors().manifestProblems().front().reason.empty());
    run(host->shutdown());
}

// A stop and a start asked in quick succession run one after the other, never overlapping.
TEST_F(OrchestrationTest, RestartWaitsForTheStop) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    run(host->start());
    auto stopGate = std::make_shared<Gate>(io);
    codex->stopGate = stopGate;
    journal.clear();
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, false));
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, true));
    EXPECT_EQ(journal, (Journal{"codex.stop"}));
    stopGate->open();
    settle();
    EXPECT_EQ(journal, (Journal{"codex.stop", "codex.stopped", "codex.start", "codex.started"}));
}

// Without a codex program the connector is never built; that is said once, and as no error.
TEST_F(OrchestrationTest, MissingCodexIsLoggedOnce) {
    codexInstalled = false;
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    ::testing::internal::CaptureStderr();
    run(host->start());
    orchestrationOf->reconcileConnectors();
    orchestrationOf->reconcileConnectors();
    const auto err = ::testing::internal::GetCapturedStderr();
    const std::string line = " INFO: 未找到 codex 可执行文件，Codex 不启动\n";
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    const auto first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
    EXPECT_TRUE(codexBridge().binaryMissing());
    EXPECT_FALSE(orchestrationOf->isRunning(ConnectorKind::codex));
}

using testsupport::modeOf;
using testsupport::readFile;

// What the hook script does: read the secret file as a curl config and post to the port.
std::string postHook(asio::io_context& io, const fs::path& data, std::uint16_t port, const std::string& path) {
    SpawnOptions options;
    options.executable = "curl";
    options.arguments = {"-s",
                         "-o",
                         "-",
                         "-w",
                         "\n%{http_code}",
                         "--max-time",
                         "20",
                         "-K",
                         (data / "agent-secret.curlrc").string(),
                         "--data-binary",
                         "{\"hook\":1}",
                         "http://127.0.0.1:" + std::to_string(port) + path};
    auto answer = std::async(std::launch::async, [options] { return testsupport::runCaptured(options).out; });
    testsupport::runUntil(io, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
}

// Each run of the Claude connector has its own hook server: a fresh port and secret in private
// files that the hook script reads, the hook route to the connector, and both files gone after
// the stop.
TEST_F(OrchestrationTest, ClaudeHookServerWritesItsPortAndSecretForTheHookScript) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    run(host->start());
    const fs::path data = tmp.path() / "data";
    auto server = orchestrationOf->hookServer();
    ASSERT_TRUE(server && server->port());
    const std::uint16_t port = *server->port();
    EXPECT_EQ(readFile(data / "agent.json"), "{\"port\":" + std::to_string(port) + "}");
    const std::string secret = server->activeSecret().value_or("");
    EXPECT_GE(secret.size(), 32u);
    EXPECT_EQ(readFile(data / "agent-secret.curlrc"), "header = \"X-Wendro-Hook-Secret: " + secret + "\"\n");
    EXPECT_EQ(modeOf(data / "agent.json"), 0600u);
    EXPECT_EQ(modeOf(data / "agent-secret.curlrc"), 0600u);
    EXPECT_EQ(modeOf(data), 0700u);

    EXPECT_EQ(postHook(io, data, port, "/hooks/claude"), "{\"decision\":\"ok\"}\n200");
    EXPECT_EQ(postHook(io, data, port, "/hooks/other"), "\n204");
    EXPECT_NE(std::find(journal.begin(), journal.end(), "claude.hook /hooks/claude {\"hook\":1}"), journal.end());

    run(host->connectorControl().setConnectorEnabled(ConnectorKind::claude, false));
    EXPECT_FALSE(fs::exists(data / "agent.json"));
    EXPECT_FALSE(fs::exists(data / "agent-secret.curlrc"));
    EXPECT_EQ(orchestrationOf->hookServer(), nullptr);

    run(host->connectorControl().setConnectorEnabled(ConnectorKind::claude, true));
    auto second = orchestrationOf->hookServer();
    ASSERT_TRUE(second && second->port() && second->activeSecret());
    EXPECT_NE(second, server);
    EXPECT_NE(*second->activeSecret(), secret);
    EXPECT_EQ(readFile(data / "agent.json"), "{\"port\":" + std::to_string(*second->port()) + "}");
}

// A start that finds the gate closed when its turn comes gives up and is not left marked
// running, so a later reconciliation starts the connector again.
TEST_F(OrchestrationTest, AStartThatGivesUpClearsTheRunningFlag) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    run(host->start());
    auto stopGate = std::make_shared<Gate>(io);
    codex->stopGate = stopGate;
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, false));  // the stop waits at its gate
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::claude, false));

    // A start asked while the stop is held; the switch goes off again before its turn.
    parts.store->connectors()->setEnabled(ConnectorKind::codex, true);
    orchestrationOf->startGatedConnector(ConnectorKind::codex);
    parts.store->connectors()->setEnabled(ConnectorKind::codex, false);
    parts.store->connectors()->setEnabled(ConnectorKind::claude, true);
    orchestrationOf->startGatedConnector(ConnectorKind::claude);
    parts.store->connectors()->setEnabled(ConnectorKind::claude, false);
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::claude));

    stopGate->open();
    settle();
    EXPECT_FALSE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_FALSE(orchestrationOf->isRunning(ConnectorKind::claude));
    EXPECT_EQ(orchestrationOf->hookServer(), nullptr);

    journal.clear();
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, true));
    run(host->connectorControl().setConnectorEnabled(ConnectorKind::claude, true));
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::codex));
    EXPECT_TRUE(orchestrationOf->isRunning(ConnectorKind::claude));
    EXPECT_NE(std::find(journal.begin(), journal.end(), "codex.started"), journal.end());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "claude.sweep"), journal.end());
}

// The Linux identity forbids remote control: whatever was installed, the renewal clears the
// store's hooks.
TEST_F(OrchestrationTest, RemoteControlHooksStayClearedOnThisHost) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    int probed = 0;
    parts.store->setRemoteControlProbe([&probed] { return ++probed > 0; });
    parts.store->setOnRemoteControlNeeded([](const std::string&) { ADD_FAILURE() << "remote control started"; });
    run(host->start());
    TaskRecord waiting{.id = "claude:t", .source = TaskSource::claude, .title = "t", .status = TaskStatus::waitingInput};
    const auto events = parts.store->upsertTask(waiting, true);
    settle();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) { return e.payload<Notify>() != nullptr; }));
    EXPECT_EQ(probed, 0);
}

}  // namespace
}  // namespace wendro::testing
