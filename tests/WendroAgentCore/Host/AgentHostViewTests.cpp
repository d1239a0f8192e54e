#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"

namespace wendro::testing {
namespace {

TaskRecord pendingTask(std::string id, TaskStatus status, std::string updatedAt) {
    TaskRecord t;
    t.id = std::move(id);
    t.status = status;
    t.updatedAt = std::move(updatedAt);
    return t;
}

TEST_F(AgentHostTest, AnOvertakenRefreshPublishesNothing) {
    startedHost();
    store->snapshot.tasks = {pendingTask("a", TaskStatus::waitingInput, "2026-01-01")};
    orchestration->port = 4100;
    auto slow = std::make_shared<Gate>(io);
    orchestration->portGates = {slow, nullptr};
    auto first = spawn(host->status().refresh());

    store->snapshot.tasks = {pendingTask("a", TaskStatus::waitingInput, "2026-01-01"),
                             pendingTask("b", TaskStatus::waitingApproval, "2026-01-02"),
                             pendingTask("c", TaskStatus::running, "2026-01-03")};
    orchestration->port = 4200;
    orchestration->acpIds = {"gemini"};
    run(host->status().refresh());
    slow->open();
    settle();
    EXPECT_TRUE(*first);
    // The second refresh's view stands although the first finished last.
    EXPECT_EQ(host->status().connectors().webPorts(), (std::map<ConnectorKind, int>{{ConnectorKind::dsh, 4200}}));
    EXPECT_EQ(host->status().tasks().pendingCount(), 2);
    ASSERT_EQ(host->status().tasks().pendingTasks().size(), 2u);
    EXPECT_EQ(host->status().tasks().pendingTasks()[0].id, "b");
    EXPECT_EQ(host->status().connectors().runningConnectorRefs(), (std::set<ConnectorRef>{ConnectorRef::acp("gemini")}));
}

TEST_F(AgentHostTest, ConnectorSummaryLines) {
    ConnectorInfo row;
    row.kind = ConnectorKind::claude;
    row.taskCount = 3;
    struct Case {
        bool enabled, available;
        ConnectorInfo::Status status;
        std::optional<std::string> lastError;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {false, true, ConnectorInfo::Status::ok, std::nullopt, "已停用"},
             {true, false, ConnectorInfo::Status::ok, std::nullopt, "本机未检测到"},
             {true, false, ConnectorInfo::Status::ok, std::string("没装"), "没装"},
             {true, true, ConnectorInfo::Status::ok, std::nullopt, "可用 · 3 个任务"},
             {true, true, ConnectorInfo::Status::error, std::nullopt, "状态异常 · 3 个任务"},
             {true, true, ConnectorInfo::Status::degraded, std::string("登录过期"), "登录过期 · 3 个任务"},
         }) {
        row.enabled = c.enabled;
        row.available = c.available;
        row.status = c.status;
        row.lastError = c.lastError;
        EXPECT_EQ(connectorSummaryText(row), c.text);
    }
}

TEST_F(AgentHostTest, EndingTerminalsRecounts) {
    startedHost();
    host->status().setTerminalSessionCount(2);
    run(host->status().endAllTerminals());  // no workspace: nothing to close, the count drops to 0
    EXPECT_EQ(host->status().terminalSessionCount(), 0);
    orchestration->terminals = 3;
    host->status().refreshTerminalCount();
    EXPECT_EQ(host->status().terminalSessionCount(), 3);
    run(host->status().endAllTerminals());
    EXPECT_EQ(host->status().terminalSessionCount(), 0);
}

}  // namespace
}  // namespace wendro::testing

namespace wendro::testing {
namespace {

TEST_F(AgentHostTest, PairingLinksCarryOnlyWhatTheCredentialsAllow) {
    settings->relay = " https://relay.example.test/a b?x=1&y ";
    startedHost();
    // Without credentials: the settings' text as stored, encoded as a query value, and the code.
    EXPECT_EQ(host->pairing().pairingLink({PairingOffer::Kind::newPair, "12 34", "E"}),
              "wendro://pair?relay=%20https://relay.example.test/a%20b?x%3D1%26y%20&code=12%2034");

    auto credentials = pairedCredentials(PairKey::random());
    credentials.pairKey = Base64URL::encode(Bytes(33, 1));
    credentials.offerKey = "not*base64";
    startedHost(credentials);
    EXPECT_EQ(host->pairing().pairingLink({PairingOffer::Kind::newPair, "C", "E"}),
              "wendro://pair?relay=https://relay.example.test&code=C");
    EXPECT_EQ(host->pairing().pairingLink({PairingOffer::Kind::joinExisting, "C", "E"}),
              "wendro://pair?relay=https://relay.example.test&code=C");
    EXPECT_EQ(host->relayLink().keyFingerprint(), std::nullopt);
}

}  // namespace
}  // namespace wendro::testing
