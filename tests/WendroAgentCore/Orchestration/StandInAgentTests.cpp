// A further agent joins through one row of the agents' table: its presence shows in the
// connector rows, and a phone's start command reaches its connector through the real
// orchestration and dispatcher. The row here stands in for an agent folder of its own.
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"
#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"
#include "WendroAgentCore/Orchestration/ConnectorOrchestration.hpp"

#include "Support/TempFolder.hpp"

#include <filesystem>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

// The stand-in's connector: records each start and answers with a task of its own.
class StandInTasks final : public TaskConnector {
public:
    ConnectorKind kind() const override { return ConnectorKind::pi; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles) override {
        starts.push_back(projectPath + " " + prompt);
        co_return ConnectorOutcome{.taskId = "stand-in-1"};
    }
    asio::awaitable<ConnectorOutcome> followUp(std::string, std::string, ImageFiles) override { throw unused(); }
    asio::awaitable<ConnectorOutcome> answerApproval(std::string, std::string, ApprovalDecision) override { throw unused(); }
    asio::awaitable<ConnectorOutcome> interrupt(std::string) override { throw unused(); }

    std::vector<std::string> starts;

private:
    static ConnectorError unused() { return ConnectorError("not in this test"); }
};

class StandInRuns final : public AgentConnection {
public:
    explicit StandInRuns(std::shared_ptr<StandInTasks> tasks) : tasks_(std::move(tasks)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }

private:
    std::shared_ptr<StandInTasks> tasks_;
};

class StandInAgent : public AgentHostTest {
protected:
    // The table with only the stand-in's row, which points at nothing but its own pieces.
    std::vector<BuiltInAgent> table() {
        BuiltInAgent row;
        row.kind = ConnectorKind::pi;
        row.displayName = "Stand-in";
        row.presence = [](const AgentPresence::Context&) { return AgentPresence::found(); };
        row.slot = [tasks = tasks] {
            return AgentSlot{.life = AgentSlot::Life::perTurn, .make = [tasks](const ConnectorParts&, ConnectorContext) {
                                 return std::shared_ptr<AgentConnection>(std::make_shared<StandInRuns>(tasks));
                             }};
        };
        return {row};
    }

    AgentHostAssembly assemble() {
        auto deps = fakeRelayDependencies();
        const auto agents = table();
        ConnectorSlots slots = builtInConnectorSlots(agents);
        slots.toolAPI = {};
        AgentHostAssembly::Options options;
        options.files = HostFiles::standard(tmp.path() / "data", tmp.path() / "home");
        options.descriptors = connectorDescriptors(slots, AgentPresence::Context{}, agents);
        options.capabilities = agentCapabilities(agents);
        options.orchestration = [slots](const HostParts& parts) -> std::shared_ptr<HostOrchestration> {
            return ConnectorOrchestration::make(parts, slots);
        };
        load = CredentialLoad{pairedCredentials(PairKey::random())};
        auto parts = AgentHostAssembly::build(io.get_executor(), clock, UncachedURLSession::shared(), settings, std::move(deps),
                                              std::move(options));
        host = parts.host;
        return parts;
    }

    testsupport::TempFolder tmp{"wendro-stand-in"};
    std::shared_ptr<StandInTasks> tasks = std::make_shared<StandInTasks>();
};

TEST_F(StandInAgent, ItsRowShowsAndAPhoneStartReachesItsConnector) {
    auto parts = assemble();
    run(host->start());
    ASSERT_EQ(sessions.size(), 1u);

    const auto rows = parts.store->connectors()->connectorInfos({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, ConnectorKind::pi);
    EXPECT_EQ(rows[0].displayName, "Stand-in");
    EXPECT_TRUE(rows[0].available);
    EXPECT_TRUE(rows[0].canStartTask.value_or(true));

    const fs::path project = tmp.path() / "project";
    fs::create_directories(project);
    Command command;
    command.id = "cmd-start";
    command.agentId = "agent-0";
    command.createdAt = "2026-12-21T22:00:00Z";
    command.content = Command::StartTask{.source = TaskSource::pi, .projectPath = project.string(), .prompt = "hello"};
    const CommandResult result = run(sessions[0]->setup.commandHandler.lock()->handleCommand(command));
    EXPECT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_EQ(tasks->starts, (std::vector<std::string>{project.string() + " hello"}));
    EXPECT_EQ(result.taskId, "pi:stand-in-1");
}

}  // namespace
}  // namespace wendro::testing
