#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <gtest/gtest.h>

namespace wendro {
namespace {

ConnectorDescriptor descriptor(ConnectorKind kind, std::string name, ConnectorProbe probe, bool reports = true) {
    return {kind, std::move(name), true, reports, [probe] { return probe; }};
}

// A row that offers automatic approval and deleting tasks, as the coding agents' do.
ConnectorDescriptor codingAgent(ConnectorDescriptor d) {
    d.canAutoApprove = d.canDeleteTasks = true;
    return d;
}

TEST(ConnectorRegistry, EnabledFlagsAndRows) {
    int probed = 0;
    std::vector<ConnectorDescriptor> ds{
        codingAgent(descriptor(ConnectorKind::codex, "Codex", {true, ConnectorInfo::Status::ok, std::nullopt, true})),
        {ConnectorKind::codex, "Second", true, true,
         [&] {
             ++probed;
             return ConnectorProbe{};
         }},
        descriptor(ConnectorKind::pi, std::string(41, 'p'),
                   {false, ConnectorInfo::Status::error, std::string(201, 'e'), false}),
        descriptor(ConnectorKind::hermes, "Hermes", {false, ConnectorInfo::Status::error, std::nullopt, true}, false),
    };
    ConnectorRegistry r(ds, {{ConnectorKind::pi, false}});
    EXPECT_EQ(probed, 0);
    EXPECT_TRUE(r.isEnabled(ConnectorKind::codex));
    EXPECT_FALSE(r.isEnabled(ConnectorKind::pi));
    EXPECT_FALSE(r.isEnabled(ConnectorKind::claude));
    EXPECT_TRUE(r.isEnabled(ConnectorKind::acp));
    EXPECT_FALSE(r.setEnabled(ConnectorKind::codex, true));
    EXPECT_FALSE(r.setEnabled(ConnectorKind::claude, false));
    EXPECT_TRUE(r.setEnabled(ConnectorKind::codex, false));

    ASSERT_TRUE(r.setModels(std::vector<ModelOption>{{.id = "gpt-5",
                                                      .displayName = "  ",
                                                      .efforts = std::vector<std::string>{"high", "high", "Max", "low"},
                                                      .defaultEffort = "max"}},
                            ConnectorKind::codex));
    auto rows = r.connectorInfos({{ConnectorRef(ConnectorKind::codex), 2}, {ConnectorRef(ConnectorKind::pi), -1}});
    ASSERT_EQ(rows.size(), 2u);  // hermes unavailable and not reported
    EXPECT_EQ(
        ProtocolJSON::encode(rows[0]),
        R"({"available":true,"canAutoApprove":true,"canDeleteTasks":true,"displayName":"Codex","enabled":false,"kind":"codex","models":[{"displayName":"gpt-5","efforts":["high","low"],"id":"gpt-5"}],"status":"ok","taskCount":2})");
    EXPECT_EQ(rows[1].displayName.size(), 40u);
    EXPECT_EQ(rows[1].lastError->size(), 200u);
    EXPECT_EQ(rows[1].taskCount, 0);
    EXPECT_EQ(rows[1].canStartTask, false);
    EXPECT_EQ(rows[1].models, std::nullopt);
}

// A connector that watches its own agent reports health between probe runs. A run replaces it
// with the probe's word, unless the run is given the reports that still stand: those it applies
// in the same step, by the same rule, so they never reach an unavailable connector.
TEST(ConnectorRegistry, ProbeRunsAndHealthReports) {
    using Status = ConnectorInfo::Status;
    const std::string noConfig = "未找到 OpenClaw 配置：/home/u/.openclaw/openclaw.json";
    ConnectorRegistry r({descriptor(ConnectorKind::openclaw, "OpenClaw", {true, Status::degraded, noConfig, true}),
                         descriptor(ConnectorKind::dsh, "DeepSeek Harness", {false, Status::degraded, std::nullopt, true})});
    auto health = [&](ConnectorKind kind) {
        for (const auto& row : r.connectorInfos({}))
            if (row.kind == kind) return std::pair(row.status, row.lastError);
        return std::pair(Status::error, std::optional<std::string>("no row"));
    };
    const std::pair<Status, std::optional<std::string>> probed{Status::degraded, noConfig};
    const std::pair<Status, std::optional<std::string>> unavailable{Status::degraded, std::nullopt};

    EXPECT_TRUE(r.updateHealth(Status::ok, std::nullopt, ConnectorKind::openclaw));
    EXPECT_FALSE(r.updateHealth(Status::ok, std::nullopt, ConnectorKind::openclaw));
    EXPECT_FALSE(r.updateHealth(Status::ok, std::nullopt, ConnectorKind::dsh));
    EXPECT_FALSE(r.updateHealth(Status::ok, std::nullopt, ConnectorKind::pi));
    EXPECT_EQ(health(ConnectorKind::openclaw), std::pair(Status::ok, std::optional<std::string>()));
    r.refreshProbes();
    EXPECT_EQ(health(ConnectorKind::openclaw), probed);

    struct Case {
        std::map<ConnectorKind, ConnectorRegistry::ReportedHealth> reported;
        std::pair<Status, std::optional<std::string>> openclaw, dsh;
    };
    const Case cases[] = {
        {{}, probed, unavailable},
        {{{ConnectorKind::openclaw, {Status::ok, std::nullopt}}}, {Status::ok, std::nullopt}, unavailable},
        {{{ConnectorKind::openclaw, {Status::degraded, "连不上 OpenClaw Gateway"}},
          {ConnectorKind::dsh, {Status::ok, std::nullopt}}},
         {Status::degraded, "连不上 OpenClaw Gateway"},
         unavailable},
    };
    for (const Case& c : cases) {
        r.refreshProbes(c.reported);
        EXPECT_EQ(health(ConnectorKind::openclaw), c.openclaw) << c.reported.size();
        EXPECT_EQ(health(ConnectorKind::dsh), c.dsh) << c.reported.size();
        EXPECT_FALSE(r.isAvailable(ConnectorKind::dsh));
    }
}

TEST(ConnectorRegistry, AcpEntriesSortByNameAndSwitchOneByOne) {
    ConnectorRegistry r(ConnectorDescriptor::placeholders());
    EXPECT_EQ(r.acpCapacity(), 10u);
    std::vector<ConnectorRegistry::AcpEntry> entries;
    for (int i = 0; i < 12; ++i) entries.push_back({"a" + std::to_string(i), "Agent " + std::to_string(i + 1)});
    entries.push_back({"g", "Gamma"});
    entries.push_back({"b", "beta"});
    EXPECT_TRUE(r.setAcpEntries(entries));
    auto ids = r.acpIds();
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids[0], "a0");  // Agent 1
    EXPECT_EQ(ids[8], "a8");  // Agent 9 before Agent 10
    EXPECT_EQ(ids[9], "a9");  // Agent 10
    std::reverse(entries.begin(), entries.end());
    EXPECT_FALSE(r.setAcpEntries(entries));
    EXPECT_TRUE(r.setAcpEntries({{"g", "Gamma"}, {"b", "beta"}}));
    EXPECT_EQ(r.acpIds(), (std::vector<std::string>{"b", "g"}));

    EXPECT_TRUE(r.isAcpEnabled("b"));
    EXPECT_FALSE(r.setAcpEnabled("b", true));  // already its default: nothing stored
    EXPECT_TRUE(r.acpEnabledFlags().empty());
    EXPECT_TRUE(r.setAcpEnabled("b", false));
    EXPECT_FALSE(r.isAcpEnabled("b"));
    EXPECT_FALSE(r.setAcpEnabled("x", true));
    EXPECT_TRUE(r.setAcpEntries({{"g", "Gamma"}}));
    EXPECT_FALSE(r.isAcpEnabled("b"));
    EXPECT_EQ(r.acpEnabledFlags().at("b"), false);
    EXPECT_EQ(r.acpDisplayName("g"), "Gamma");
}

}  // namespace
}  // namespace wendro
