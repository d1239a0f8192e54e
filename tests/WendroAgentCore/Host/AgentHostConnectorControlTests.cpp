#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"
#include "WendroAgentCore/Host/HostConnectorRestarter.hpp"

#include "Support/TempFolder.hpp"

#include <stdlib.h>

namespace wendro::testing {
namespace {

using Reason = ConnectorControlRefusal::Reason;

std::optional<Reason> refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const ConnectorControlRefusal& r) {
        return r.reason();
    }
    return std::nullopt;
}

asio::awaitable<void> control(AgentHost* host, ConnectorRef ref, HostConnectorControl::Action action,
                              std::optional<Reason>* refused) {
    try {
        co_await host->connectorControl().controlConnector(std::move(ref), action);
    } catch (const ConnectorControlRefusal& r) {
        *refused = r.reason();
    }
}

TEST_F(AgentHostTest, RestartStartsOnlyAfterTheStopEndedAndASecondRestartIsBusy) {
    startedHost();
    auto stop = std::make_shared<Gate>(io);
    orchestration->transitionGates[ConnectorKind::claude] = stop;
    std::optional<Reason> firstRefusal;
    auto first = spawn(
        control(host.get(), ConnectorRef(ConnectorKind::claude), HostConnectorControl::Action::restart, &firstRefusal));
    EXPECT_FALSE(*first);
    EXPECT_FALSE(store->registry.isEnabled(ConnectorKind::claude));
    EXPECT_TRUE(host->connectorControl().isControlInProgress(ConnectorRef(ConnectorKind::claude)));

    EXPECT_EQ(refusal([&] {
                  run(host->connectorControl().controlConnector(ConnectorRef(ConnectorKind::claude),
                                                                HostConnectorControl::Action::restart));
              }),
              Reason::busy);
    // Another connector is not held up.
    run(host->connectorControl().controlConnector(ConnectorRef(ConnectorKind::codex), HostConnectorControl::Action::restart));
    EXPECT_TRUE(store->registry.isEnabled(ConnectorKind::codex));
    EXPECT_FALSE(store->registry.isEnabled(ConnectorKind::claude));

    stop->open();
    settle();
    EXPECT_TRUE(*first);
    EXPECT_FALSE(firstRefusal);
    EXPECT_TRUE(store->registry.isEnabled(ConnectorKind::claude));
    EXPECT_TRUE(host->connectorControl().inProgress().empty());
}

TEST_F(AgentHostTest, ControlIsUnavailableBeforeReadyAndWhenShutdownBeginsDuringTheStop) {
    makeHost();
    EXPECT_EQ(refusal([&] {
                  run(host->connectorControl().controlConnector(ConnectorRef(ConnectorKind::pi),
                                                                HostConnectorControl::Action::start));
              }),
              Reason::unavailable);

    run(host->start());
    auto stop = std::make_shared<Gate>(io);
    orchestration->transitionGates[ConnectorKind::pi] = stop;
    std::optional<Reason> refused;
    auto done = spawn(control(host.get(), ConnectorRef(ConnectorKind::pi), HostConnectorControl::Action::restart, &refused));
    run(host->shutdown());
    stop->open();
    settle();
    EXPECT_TRUE(*done);
    EXPECT_EQ(refused, Reason::unavailable);
    EXPECT_FALSE(store->registry.isEnabled(ConnectorKind::pi));
    EXPECT_TRUE(host->connectorControl().inProgress().empty());
}

TEST_F(AgentHostTest, StoppingAnAcpAgentDisablesItWithoutWaiting) {
    store->registry.setAcpEntries({{.id = "gemini", .displayName = "Gemini"}});
    startedHost();
    run(host->connectorControl().controlConnector(ConnectorRef::acp("gemini"), HostConnectorControl::Action::stop));
    EXPECT_FALSE(store->registry.isAcpEnabled("gemini"));
    EXPECT_EQ(settings->acpOverrides, (std::map<std::string, bool>{{"gemini", false}}));
    EXPECT_TRUE(orchestration->transitionsAwaited.empty());
}

TEST_F(AgentHostTest, RestarterReachesTheHostWeaklyAndRefusesOnceItIsGone) {
    startedHost();
    HostConnectorRestarter restarter(host->connectorControl());
    run(restarter.restart(ConnectorRef(ConnectorKind::hermes)));
    EXPECT_TRUE(store->registry.isEnabled(ConnectorKind::hermes));
    EXPECT_FALSE(run(restarter.isControlInProgress(ConnectorRef(ConnectorKind::hermes))));

    host.reset();
    EXPECT_EQ(refusal([&] { run(restarter.restart(ConnectorRef(ConnectorKind::hermes))); }), Reason::unavailable);
    EXPECT_FALSE(run(restarter.isControlInProgress(ConnectorRef(ConnectorKind::hermes))));
}

// Codex restarts (and cuts its turn) only for another home; the Claude hooks leave it alone.
TEST_F(AgentHostTest, OnlyAMovedCodexHomeRestartsCodex) {
    testsupport::TempFolder claudeHome{"wendro-claude"};
    ::setenv("CLAUDE_CONFIG_DIR", claudeHome.path().c_str(), 1);
    startedHost();

    host->connectorControl().setHooksInstalled(false);
    settle();
    EXPECT_EQ(orchestration->rechecks, 1);
    EXPECT_EQ(orchestration->codexHomeChanges, 0);

    host->connectorControl().agentHomeChanged();
    settle();
    EXPECT_EQ(orchestration->rechecks, 2);
    EXPECT_EQ(orchestration->codexHomeChanges, 0) << "the same home again";

    settings->codexHome = "/srv/codex";
    host->connectorControl().agentHomeChanged();
    settle();
    EXPECT_EQ(orchestration->codexHomeChanges, 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
}

}  // namespace
}  // namespace wendro::testing
