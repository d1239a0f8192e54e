#include "WendroAgentCore/AgentHostFixture.hpp"

#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "Support/TempFolder.hpp"

#include <filesystem>
#include <unistd.h>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

class AgentHostAssemblyTest : public AgentHostTest {
protected:
    AgentHostAssembly assemble(CredentialLoad loaded) {
        AgentHost::Dependencies deps;
        deps.api = [this](const URL&) { return relayAPI; };
        deps.relaySession = [this](RelaySessionSetup setup) {
            auto session = std::make_shared<FakeRelaySession>(std::move(setup));
            sessions.push_back(session);
            return session;
        };
        auto parts = AgentHostAssembly::build(io.get_executor(), clock, settings, [loaded] { return loaded; },
                                              std::move(deps), AgentHostAssembly::Files::inDataFolder(folder),
                                              orchestration);
        host = parts.host;
        return parts;
    }

    static asio::awaitable<void> stopServer(std::shared_ptr<LocalHookServer> server) {
        server->stop();
        co_return;
    }

    testsupport::TempFolder tmp{"wendro-host"};
    fs::path folder = tmp.path();
};

// A phone's restart command travels from the relay session's handler through the real
// dispatcher and the host's restarter into connector control, and back as a result.
TEST_F(AgentHostAssemblyTest, RestartCommandReachesConnectorControlThroughTheDispatcher) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    EXPECT_FALSE(host->isReady());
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
    command.kind = Command::Kind::restartConnector;
    command.restartConnector = Command::RestartConnector{ConnectorKind::hermes, std::nullopt};

    std::optional<CommandResult> result;
    auto done = spawn([](RelaySessionSetup* setup, Command c, std::optional<CommandResult>* out) -> asio::awaitable<void> {
        *out = co_await setup->commandHandler(std::move(c));
    }(&sessions[0]->setup, command, &result));
    EXPECT_FALSE(*done);
    EXPECT_TRUE(host->isControlInProgress(ConnectorRef(ConnectorKind::hermes)));

    // A second restart of the same connector while the first runs is refused as busy.
    command.id = "cmd-restart-2";
    const auto second = run(sessions[0]->setup.commandHandler(command));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "这个 Agent 正在启动或停止，稍后再试");

    stop->open();
    settle();
    ASSERT_TRUE(*done);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok) << result->error.value_or("");
    EXPECT_TRUE(parts.store->connectors()->isEnabled(ConnectorKind::hermes));
    EXPECT_TRUE(host->connectorControlsInProgress().empty());
}

TEST_F(AgentHostAssemblyTest, ToolServerStartRecordsTheServiceForAgents) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    const auto tools = host->toolsConfigurationGetter();
    EXPECT_FALSE(tools());

    LocalHookServer::Settings serverSettings;
    serverSettings.supportDirectory = folder / "support";
    auto server = LocalHookServer::create(io.get_executor(), serverSettings, [](LocalHookServer::Request) {
        return [](void) -> asio::awaitable<LocalHookServer::Reply> { co_return LocalHookServer::Reply{}; }();
    });
    ::testing::internal::CaptureStderr();
    host->startToolServer(*server);
    host->startToolServer(*server);  // already running: logged, the first configuration stays
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tools());
    EXPECT_TRUE(tools()->toolsURL.starts_with("http://127.0.0.1:"));
    const auto port = tools()->toolsURL.substr(std::string("http://127.0.0.1:").size());
    EXPECT_NE(lines.find("本机工具服务器已监听 127.0.0.1:" + port), std::string::npos);
    // The test binary has no embedded tool command beside it.
    EXPECT_TRUE(tools()->cliPath.ends_with("Contents/Helpers/wendro"));
    EXPECT_NE(lines.find("app 里没有嵌入 wendro CLI，手机任务不会注入 agent 工具"), std::string::npos);
    EXPECT_NE(lines.find("本机工具服务器起不来："), std::string::npos);
    host->toolServerStopped();
    EXPECT_FALSE(tools());
    run(stopServer(server));
}

TEST_F(AgentHostAssemblyTest, HealthReportsRefreshOnlyWhenTheRegistryChanged) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    auto report = host->healthCallback(ConnectorKind::openclaw);
    const auto before = host->storeReadSequence();
    run(report(ConnectorInfo::Status::ok, std::nullopt));  // what the probe already says
    EXPECT_EQ(host->storeReadSequence(), before);
    run(report(ConnectorInfo::Status::error, std::string("网关没有响应")));
    EXPECT_EQ(host->storeReadSequence(), before + 1);
    EXPECT_TRUE(host->hasConnectorError());

    // Once the host is gone the callback does nothing.
    host.reset();
    parts.host.reset();
    run(report(ConnectorInfo::Status::ok, std::nullopt));
}

TEST_F(AgentHostAssemblyTest, RescanBeforeReadyDoesNothing) {
    auto parts = assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->rescanConnectors());
    EXPECT_EQ(host->storeReadSequence(), 0u);
    run(host->start());
    run(host->rescanConnectors());
    EXPECT_EQ(host->storeReadSequence(), 1u);
}

}  // namespace
}  // namespace wendro::testing
