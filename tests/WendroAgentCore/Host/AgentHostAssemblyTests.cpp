#include "WendroAgentCore/Host/AgentHostAssembly.hpp"

#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"

#include "Support/TempFolder.hpp"

#include <filesystem>
#include <unistd.h>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

class AgentHostAssemblyTest : public AgentHostTest {
protected:
    AgentHostAssembly assemble(CredentialLoad loaded) {
        auto deps = fakeRelayDependencies();
        AgentHostAssembly::Options options;
        options.files = HostFiles::standard(folder, folder / "home");
        options.descriptors = ConnectorDescriptor::placeholders();
        options.capabilities = agentCapabilities();
        options.agentNames = agentNotificationNames();
        options.connectorRestart = true;
        options.orchestration = [this](const HostParts& handed) -> std::shared_ptr<HostOrchestration> {
            handedParts = handed;
            return orchestration;
        };
        load = std::move(loaded);
        auto parts = AgentHostAssembly::build(io.get_executor(), clock, UncachedURLSession::shared(), settings, std::move(deps),
                                              std::move(options));
        host = parts.host;
        return parts;
    }

    testsupport::TempFolder tmp{"wendro-host"};
    fs::path folder = tmp.path();
    HostParts handedParts;
};

// A phone's restart command travels from the relay session's handler through the real
// dispatcher and the host's restarter into connector control, and back as a result.
TEST_F(AgentHostAssemblyTest, RestartCommandReachesConnectorControlThroughTheDispatcher) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    EXPECT_FALSE(host->lifecycle().isReady());
    EXPECT_TRUE(fs::is_empty(folder));  // construction writes nothing
    run(host->start());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(parts.store->identity().agentId, "agent-0");
    EXPECT_NE(parts.store->identity().appVersion, "0");
    EXPECT_FALSE(parts.store->identity().appVersion.empty());

    auto stop = std::make_shared<Gate>(io);
    orchestration->transitionGates[ConnectorKind::hermes] = stop;
    Command command;
    command.id = "cmd-restart";
    command.agentId = "agent-0";
    command.createdAt = "2026-12-21T22:00:00Z";
    command.content = Command::RestartConnector{ConnectorKind::hermes, std::nullopt};

    std::optional<CommandResult> result;
    auto done = spawn([](RelaySessionSetup* setup, Command c, std::optional<CommandResult>* out) -> asio::awaitable<void> {
        *out = co_await setup->commandHandler.lock()->handleCommand(std::move(c));
    }(&sessions[0]->setup, command, &result));
    EXPECT_FALSE(*done);
    EXPECT_TRUE(host->connectorControl().isControlInProgress(ConnectorRef(ConnectorKind::hermes)));

    // A second restart of the same connector while the first runs is refused as busy.
    command.id = "cmd-restart-2";
    const auto second = run(sessions[0]->setup.commandHandler.lock()->handleCommand(command));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "这个 Agent 正在启动或停止，稍后再试");

    stop->open();
    // The switch's settings write runs on the blocking pool: the answer waits for it.
    ASSERT_TRUE(testsupport::runUntil(io, [&] { return *done; }));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->error.value_or("");
    EXPECT_TRUE(parts.store->connectors()->isEnabled(ConnectorKind::hermes));
    EXPECT_TRUE(host->connectorControl().inProgress().empty());
}

// The orchestration gets the very pieces the host runs on; nothing is built twice.
TEST_F(AgentHostAssemblyTest, OrchestrationIsHandedTheHostsOwnPieces) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    EXPECT_EQ(handedParts.store, parts.store);
    EXPECT_EQ(handedParts.dispatcher, parts.dispatcher);
    EXPECT_EQ(handedParts.registry, parts.store->connectors());
    ASSERT_TRUE(handedParts.taskContexts);
    ASSERT_TRUE(handedParts.blockingPool);
    EXPECT_EQ(parts.orchestration, orchestration);
    // The tool environment connectors read is the host's own box.
    EXPECT_FALSE(host->toolsConfigurationGetter()());
    handedParts.toolsConfiguration->set(AgentToolsConfiguration{"/usr/bin/wendro", "http://127.0.0.1:1"});
    EXPECT_EQ(host->toolsConfigurationGetter()()->cliPath, "/usr/bin/wendro");
    // The Codex home is the settings' one with "~" expanded.
    EXPECT_EQ(handedParts.agentHome->get(), (folder / "home").string() + "/.codex");
}

TEST_F(AgentHostAssemblyTest, MissingPiecesFailAtAssembly) {
    AgentHost::Dependencies deps;
    deps.api = [this](const URL&) { return relayAPI; };
    deps.credentials = credentialStore;
    AgentHostAssembly::Options options;
    options.files = HostFiles::standard(folder, folder / "home");
    EXPECT_THROW(AgentHostAssembly::build(io.get_executor(), clock, UncachedURLSession::shared(), settings, deps, options),
                 std::invalid_argument);
    options.orchestration = [](const HostParts&) -> std::shared_ptr<HostOrchestration> { return nullptr; };
    EXPECT_THROW(AgentHostAssembly::build(io.get_executor(), clock, UncachedURLSession::shared(), settings, deps, options),
                 std::invalid_argument);
}

// Without the services behind them, the snapshot offers no worktrees, file fetch or change review.
TEST_F(AgentHostAssemblyTest, SnapshotAdvertisesOnlyServicesThatArePresent) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    const auto snapshot = parts.store->makeSnapshot();
    ASSERT_FALSE(snapshot.agents.empty());
    const auto& agent = snapshot.agents.front();
    EXPECT_FALSE(agent.worktrees);
    EXPECT_FALSE(agent.workspace);
    ASSERT_TRUE(agent.capabilities);
    EXPECT_EQ(agent.capabilities->fetchFile, false);
    EXPECT_EQ(agent.capabilities->fetchChanges, false);
    EXPECT_EQ(agent.canRestartConnectors, true);
}

TEST_F(AgentHostAssemblyTest, HealthReportsRefreshOnlyWhenTheRegistryChanged) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    parts.store->connectors()->refreshProbes();  // the fake orchestration runs no probes
    auto report = host->connectorControl().healthCallback(ConnectorKind::openclaw);
    const auto before = host->status().connectors().storeReadSequence();
    run(report(ConnectorInfo::Status::ok, std::nullopt));  // what the probe already says
    EXPECT_EQ(host->status().connectors().storeReadSequence(), before);
    run(report(ConnectorInfo::Status::error, std::string("网关没有响应")));
    EXPECT_EQ(host->status().connectors().storeReadSequence(), before + 1);
    EXPECT_TRUE(host->status().connectors().hasConnectorError());

    // Once the host is gone the callback does nothing.
    host.reset();
    parts.host.reset();
    run(report(ConnectorInfo::Status::ok, std::nullopt));
}

TEST_F(AgentHostAssemblyTest, RescanBeforeReadyDoesNothing) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->connectorControl().rescanConnectors());
    EXPECT_EQ(host->status().connectors().storeReadSequence(), 0u);
    run(host->start());
    run(host->connectorControl().rescanConnectors());
    EXPECT_EQ(host->status().connectors().storeReadSequence(), 1u);
}

}  // namespace
}  // namespace wendro::testing
