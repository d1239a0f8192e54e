// The order in which the shutdown stops the connectors of the built-in agents: the table's rows
// as the daemon has them, each connector standing in for its agent and noting its last stop.
#include "WendroConnectors/Codex/CodexAppServerSlot.hpp"
#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationFixture.hpp"

#include <algorithm>

namespace wendro::testing {
namespace {

// Any agent's connector: notes its start and its last stop under its kind.
class NotedConnection final : public AgentConnection {
public:
    NotedConnection(Journal& journal, ConnectorKind kind)
        : journal_(journal), kind_(kind), tasks_(std::make_shared<NoTasks>(kind)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    asio::awaitable<void> shutdown() override {
        journal_.push_back(std::string(rawValue(kind_)));
        co_return;
    }

private:
    Journal& journal_;
    ConnectorKind kind_;
    std::shared_ptr<TaskConnector> tasks_;
};

class ShutdownOrder : public AgentHostTest {
protected:
    // The built-in table with every agent on this computer and each slot's factory replaced by
    // a noted connection; the rest of each row (its life, its place) as it is.
    std::vector<BuiltInAgent> table() {
        std::vector<BuiltInAgent> rows = builtInAgents();
        for (BuiltInAgent& row : rows) {
            if (row.presence) row.presence = [](const AgentPresence::Context&) { return AgentPresence::found(); };
            if (!row.slot) continue;
            row.slot = [made = row.slot, kind = row.kind, journal = &journal] {
                AgentSlot slot = made();
                slot.make = [kind, journal](const ConnectorParts&, ConnectorContext) -> std::shared_ptr<AgentConnection> {
                    return std::make_shared<NotedConnection>(*journal, kind);
                };
                slot.reader = {};
                slot.sessions = {};
                // Codex is built through its desktop side, which keeps no history here; no hooks
                // are upgraded.
                std::vector<std::shared_ptr<const SlotExtension>> kept;
                if (const CodexDesktop* desktop = slot.extension<CodexDesktop>()) {
                    CodexDesktop noted = *desktop;
                    noted.make = [make = slot.make](const ConnectorParts& parts, ConnectorContext context,
                                                    std::optional<CodexBridgeDescriptor>,
                                                    std::function<void(CodexConnectorStatus)>) {
                        return make(parts, std::move(context));
                    };
                    noted.history = {};
                    kept = codexSlotWith(std::move(noted)).extensions;
                }
                slot.extensions = std::move(kept);
                return slot;
            };
        }
        return rows;
    }

    void assemble() {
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
        auto parts = AgentHostAssembly::build(io.get_executor(), clock, UncachedURLSession::shared(), settings,
                                              fakeRelayDependencies(), std::move(options));
        host = parts.host;
    }

    testsupport::TempFolder tmp{"wendro-shutdown-order"};
    Journal journal;
};

// Claude Code first, whose held hook requests are answered before anything else stops; then
// Codex, the one-shot runs of Pi and Hermes, the ACP agents, OpenClaw's gateway link and last
// DeepSeek Harness.
TEST_F(ShutdownOrder, ConnectorsStopInTheTablesShutdownOrder) {
    assemble();
    run(host->start());
    settle();
    run(host->shutdown());
    EXPECT_EQ(journal, (Journal{"claude", "codex", "pi", "hermes", "acp", "openclaw", "dsh"}));

    // That is the table's column, read the other way round.
    std::vector<BuiltInAgent> rows = builtInAgents();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const BuiltInAgent& a, const BuiltInAgent& b) { return a.shutdownOrder < b.shutdownOrder; });
    Journal byColumn;
    for (const BuiltInAgent& row : rows)
        if (row.slot) byColumn.push_back(std::string(rawValue(row.kind)));
    EXPECT_EQ(journal, byColumn);
}

}  // namespace
}  // namespace wendro::testing
