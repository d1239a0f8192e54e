// The connector driving a real ACP agent program: the SDK's example agent, over its standard input
// and output, started by the standard launcher.
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectors/Acp/AcpTestSupport.hpp"

#include <filesystem>

using namespace wendro;
using namespace wendro::acptest;

namespace {

std::string exampleAgent() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) +
                             "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    if (!std::filesystem::exists(path))
        throw std::runtime_error("the ACP SDK example agent is missing: run scripts/setup --test");
    return path;
}

class AcpConnectorAgentTest : public ConnectorFixture {
protected:
    void SetUp() override {
        auto o = options();
        o.spec = AcpAgentSpec{"agent", "Example", "/usr/bin/node", {exampleAgent()}, {}, AcpAgentSpec::Origin::manifest, true};
        // The standard launcher; its processes are kept to wait for their ends.
        o.launcher = RecordingLauncher::standard(&handles);
        o.baseEnvironment = PlatformProcess::currentEnvironment();
        make(std::move(o));
    }
    void TearDown() override {
        run(connector->shutdown());
        for (const auto& handle : handles) run(handle->waitForExit());
        settle();
    }
    std::vector<std::shared_ptr<AgentProcessHandle>> handles;
    TaskStatus status(const std::string& id) const { return task(id) ? task(id)->status : TaskStatus::idle; }
};

}  // namespace

TEST_F(AcpConnectorAgentTest, APermissionAnsweredFromThePhoneAndTheTurnsEnd) {
    auto outcome = run(connector->startTask(project(), "hello", {}));
    const std::string taskId = outcome.taskId;
    EXPECT_TRUE(taskId.starts_with("acp:agent:"));
    EXPECT_EQ(status(taskId), TaskStatus::running);
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::waitingApproval; }));
    const PendingRequest pending = *task(taskId)->pendingRequest;
    EXPECT_EQ(pending.id, "call_2");
    EXPECT_EQ(pending.kind, PendingRequest::Kind::fileChange);
    EXPECT_EQ(pending.summary, "Modifying critical configuration file");
    ASSERT_TRUE(pending.questions);
    EXPECT_EQ(pending.questions->front().options.front().label, "Allow this change");
    EXPECT_EQ(run(connector->approve(taskId, "call_2", ApprovalDecision::allow)), (ConnectorOutcome{taskId, true, true}));
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::completed; }));
    EXPECT_TRUE(task(taskId)->lastMessage->ends_with("The changes have been applied."));
    EXPECT_FALSE(store->hasLiveOwner(taskId));
    EXPECT_EQ(health.back().status, ConnectorInfo::Status::ok);

    // The agent cannot reopen sessions, but this process still holds the one it made.
    run(connector->followUp(taskId, "once more", {}));
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::running && task(taskId)->title == "hello"; }));
    run(connector->interrupt(taskId));
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::interrupted; }));
    auto transcript = run(connector->messages(taskId, 40));
    std::vector<std::string> users;
    for (const auto& entry : transcript.entries)
        if (entry.message.role == Message::Role::user) users.push_back(entry.message.text);
    EXPECT_EQ(users, (std::vector<std::string>{"hello", "once more"}));
}

TEST_F(AcpConnectorAgentTest, ShutdownWhileAPermissionWaitsReturnsOnceTheReaderHasLetGoOfTheProcess) {
    const std::string taskId = run(connector->startTask(project(), "hello", {})).taskId;
    ASSERT_TRUE(until([&] { return status(taskId) == TaskStatus::waitingApproval; }));
    ASSERT_EQ(handles.size(), 1u);
    const std::weak_ptr<AgentProcessHandle> process = handles.front();
    handles.clear();
    run(connector->shutdown());
    EXPECT_TRUE(process.expired()) << "the agent's reader still holds its process after shutdown";
}
