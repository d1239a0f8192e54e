#include "WendroAgentCore/AgentHostFixture.hpp"
#include "WendroAgentCore/Host/TaskStoreAccess.hpp"

#include <filesystem>

namespace wendro::testing {
namespace {

TaskRecord task(std::string id, TaskStatus status, std::string updatedAt) {
    TaskRecord t;
    t.id = std::move(id);
    t.agentId = "agent-1";
    t.source = TaskSource::claude;
    t.title = "任务 " + t.id;
    t.projectPath = "/home/u/p";
    t.projectName = "p";
    t.status = status;
    t.origin = TaskOrigin::desktop;
    t.startedAt = "2025-01-01T00:00:00Z";
    t.updatedAt = std::move(updatedAt);
    return t;
}

// The host's task view and connector switches over the real task store.
class AgentHostStoreTest : public AgentHostTest {
protected:
    AgentHostStoreTest() {
        TaskStore::Configuration c;
        c.identity = AgentIdentity("", "studio", AgentIdentity::defaultAppVersion());
        c.connectors = std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders());
        c.outsideProjects.homeDirectory = "/home/u";
        taskStore = TaskStore::make(io.get_executor(), clock, std::move(c));
        access = std::make_shared<TaskStoreAccess>(taskStore);
    }

    std::shared_ptr<AgentHost> hostOverStore() {
        AgentHost::Dependencies deps;
        deps.api = [this](const URL&) { return relayAPI; };
        AgentHost::Services services{access, settings, commands, orchestration, &clock};
        deps.credentials = credentialStore;
        host = AgentHostAssembly::makeHost(io.get_executor(), std::move(deps), std::move(services));
        run(host->start());
        return host;
    }

    std::shared_ptr<TaskStore> taskStore;
    std::shared_ptr<TaskStoreAccess> access;
};

TEST_F(AgentHostStoreTest, RefreshPublishesPendingTasksNewestFirstAndTheConnectorRows) {
    hostOverStore();
    taskStore->upsert(task("claude:a", TaskStatus::waitingInput, "2025-01-02T03:04:05Z"));
    taskStore->upsert(task("claude:b", TaskStatus::waitingApproval, "2025-01-03T03:04:05Z"));
    taskStore->upsert(task("claude:c", TaskStatus::running, "2025-01-04T03:04:05Z"));
    run(host->status().refresh());

    ASSERT_EQ(host->status().tasks().pendingTasks().size(), 2u);
    EXPECT_EQ(host->status().tasks().pendingTasks()[0].id, "claude:b");
    EXPECT_EQ(host->status().tasks().pendingTasks()[1].id, "claude:a");
    EXPECT_EQ(host->status().tasks().pendingCount(), 2);
    EXPECT_FALSE(host->status().connectors().connectorInfos().empty());
    EXPECT_FALSE(host->status().connectors().hasConnectorError());

    // Nothing changed: only the sequence announces.
    auto statusChanges = countChanges(host->status().changes());
    auto allChanges = countChanges(*host);
    run(host->status().refresh());
    EXPECT_EQ(statusChanges->count, 2);  // the read's number and the task tracker
    EXPECT_EQ(allChanges->count, 2);
}

TEST_F(AgentHostStoreTest, SwitchingAConnectorPersistsTheChoiceAndReconciles) {
    hostOverStore();
    const int reconcilesBefore = orchestration->reconciles;
    EXPECT_EQ(run(host->connectorControl().setConnectorEnabled(ConnectorKind::codex, false)), std::nullopt);
    EXPECT_FALSE(taskStore->connectors()->isEnabled(ConnectorKind::codex));
    ASSERT_TRUE(settings->enabledConnectors);
    EXPECT_FALSE(settings->enabledConnectors->contains(ConnectorKind::codex));
    EXPECT_TRUE(settings->enabledConnectors->contains(ConnectorKind::claude));
    EXPECT_EQ(orchestration->reconciles, reconcilesBefore + 1);
    const auto codexRow = std::find_if(host->status().connectors().connectorInfos().begin(),
                                       host->status().connectors().connectorInfos().end(),
                                       [](const ConnectorInfo& row) { return row.kind == ConnectorKind::codex; });
    ASSERT_NE(codexRow, host->status().connectors().connectorInfos().end());
    EXPECT_FALSE(codexRow->enabled);
}

TEST_F(AgentHostStoreTest, ASuccessfulSetConnectorCommandPersistsAndAFailedOneDoesNot) {
    hostOverStore();
    Command command;
    command.id = "c1";
    command.content = Command::SetConnectorEnabled{};
    dispatchOK = false;
    (void)run(host->handleCommand(command));
    EXPECT_FALSE(settings->enabledConnectors);
    dispatchOK = true;
    (void)run(host->handleCommand(command));
    EXPECT_TRUE(settings->enabledConnectors);
}

}  // namespace
}  // namespace wendro::testing
