// An ACP agent on the main road: the real `wendro daemon` with the ACP SDK's example agent as a
// manifest agent, the fixtures relay and the sealed fake phone.
#include "WendroHostKit/DaemonHarness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>

namespace wendro::testing {
namespace {

using nlohmann::json;

std::string exampleAgent() {
    const std::string path = std::string(WENDRO_SOURCE_DIR) + "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    if (!std::filesystem::exists(path)) throw std::runtime_error("the ACP SDK example agent is missing: run scripts/setup --test");
    return path;
}

struct AcpMainRoad : ::testing::Test {
    std::unique_ptr<DaemonHarness> daemon;
    std::string project;
    json snapshot;

    void SetUp() override {
        DaemonHarness::Options options;
        options.environment["PATH"] = "/usr/bin:/bin";
        options.files["home/.wendro/agents/example.json"] =
            json{{"id", "example"}, {"name", "Example agent"}, {"command", "/usr/bin/node"}, {"args", {exampleAgent()}}}.dump();
        options.files["home/project/README"] = "the project\n";
        daemon = std::make_unique<DaemonHarness>(options);
        project = (daemon->home() / "project").string();
        snapshot = daemon->pairPhone();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(SIGTERM), (ProcessExit{true, 0})) << daemon->log();
        }
    }

    json waitTask(const std::string& id, const std::function<bool(const json&)>& ready) {
        return daemon->waitPhoneTask(id, ready);
    }
    static auto status(const std::string& wanted) {
        return [wanted](const json& t) { return t["status"] == wanted; };
    }
};

TEST_F(AcpMainRoad, APhoneTaskWaitsForThePhonesApprovalAndAnInterruptEndsATurn) {
    // The agent's row offers tasks from the phone.
    json agentRow;
    for (const auto& connector : snapshot["agents"][0]["connectors"])
        if (connector["kind"] == "acp" && connector.value("connectorId", "") == "example") agentRow = connector;
    ASSERT_FALSE(agentRow.is_null()) << snapshot.dump();
    EXPECT_EQ(agentRow["displayName"], "Example agent");
    EXPECT_EQ(agentRow.value("canStartTask", true), true) << agentRow.dump();  // absent: it can
    EXPECT_EQ(agentRow["enabled"], true);

    json result = daemon->command({{"kind", "startTask"},
                                   {"startTask", {{"source", "acp"}, {"connectorId", "example"}, {"projectPath", project}, {"prompt", "hello"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump() << daemon->log();
    const std::string id = result["taskId"];
    ASSERT_TRUE(id.starts_with("acp:example:")) << id;

    json asking = waitTask(id, status("waitingApproval"));
    EXPECT_EQ(asking["pendingRequest"]["id"], "call_2");
    EXPECT_EQ(asking["pendingRequest"]["kind"], "fileChange");
    EXPECT_EQ(asking["pendingRequest"]["summary"], "Modifying critical configuration file");
    EXPECT_EQ(asking["pendingRequest"]["questions"][0]["options"][0]["label"], "Allow this change");
    result = daemon->command({{"kind", "approve"}, {"approve", {{"taskId", id}, {"requestId", "call_2"}, {"decision", "allow"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json done = waitTask(id, status("completed"));
    EXPECT_NE(done["lastMessage"].get<std::string>().find("Perfect!"), std::string::npos) << done.dump();
    EXPECT_EQ(done["origin"], "watch");
    EXPECT_EQ(done["title"], "hello");

    // A second turn, interrupted from the phone.
    result = daemon->command({{"kind", "followUp"}, {"followUp", {{"taskId", id}, {"prompt", "again"}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    waitTask(id, status("running"));
    result = daemon->command({{"kind", "interrupt"}, {"interrupt", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    waitTask(id, status("interrupted"));

    // The phone reads the conversation.
    result = daemon->command({{"kind", "fetchMessages"}, {"fetchMessages", {{"taskId", id}}}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    json messages = daemon->waitPhoneEvent("taskMessages")["taskMessages"];
    std::vector<std::string> users;
    for (const auto& message : messages["messages"])
        if (message["role"] == "user") users.push_back(message["text"]);
    EXPECT_EQ(users, (std::vector<std::string>{"hello", "again"}));
}

}  // namespace
}  // namespace wendro::testing
