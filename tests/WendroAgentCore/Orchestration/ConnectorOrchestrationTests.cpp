// The orchestration over the real assembly, with fake connectors whose starts and stops take
// as long as the test holds them.
#include "WendroAgentCore/AgentHostFixture.hpp"

#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "WendroAgentCore/Orchestration/ConnectorOrchestration.hpp"
#include "Support/TempFolder.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wendro::testing {
namespace {

namespace fs = std::filesystem;

using Journal = std::vector<std::string>;

class NoTasks final : public TaskConnector {
public:
    explicit NoTasks(ConnectorKind kind) : kind_(kind) {}
    ConnectorKind kind() const override { return kind_; }
    asio::awaitable<ConnectorOutcome> startTask(std::string, std::string, ImageFiles) override { throw nope(); }
    asio::awaitable<ConnectorOutcome> followUp(std::string, std::string, ImageFiles) override { throw nope(); }
    asio::awaitable<ConnectorOutcome> answerApproval(std::string, std::string, ApprovalDecision) override { throw nope(); }
    asio::awaitable<ConnectorOutcome> interrupt(std::string) override { throw nope(); }

private:
    static ConnectorError nope() { return ConnectorError("not in this test"); }
    ConnectorKind kind_;
};

class FakeCodex final : public CodexConnection {
public:
    FakeCodex(Journal& journal, std::shared_ptr<TaskStore> store) : journal_(journal), store_(std::move(store)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    asio::awaitable<void> start() override {
        journal_.push_back("codex.start");
        if (startGate) co_await startGate->wait();
        store_->notePhoneStarted("codex:thread-1");  // a phone task, saved after a delay
        journal_.push_back("codex.started");
    }
    asio::awaitable<void> stop() override {
        journal_.push_back("codex.stop");
        if (stopGate) co_await stopGate->wait();
        journal_.push_back("codex.stopped");
    }
    asio::awaitable<bool> requestDesktopHandoff() override { co_return true; }
    std::shared_ptr<Gate> startGate, stopGate;

private:
    Journal& journal_;
    std::shared_ptr<TaskStore> store_;
    std::shared_ptr<TaskConnector> tasks_ = std::make_shared<NoTasks>(ConnectorKind::codex);
};

class FakeClaude final : public ClaudeConnection {
public:
    explicit FakeClaude(Journal& journal) : journal_(journal) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request) override {
        co_return LocalHookServer::Response::noContent();
    }
    asio::awaitable<void> sweepComputerSessions() override {
        journal_.push_back("claude.sweep");
        co_return;
    }
    void shutdown() override { journal_.push_back("claude.shutdown"); }

private:
    Journal& journal_;
    std::shared_ptr<TaskConnector> tasks_ = std::make_shared<NoTasks>(ConnectorKind::claude);
};

class FakeRuns final : public RunConnection {
public:
    explicit FakeRuns(Journal& journal) : journal_(journal) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    void endRuns() override { journal_.push_back("pi.endRuns"); }

private:
    Journal& journal_;
    std::shared_ptr<TaskConnector> tasks_ = std::make_shared<NoTasks>(ConnectorKind::pi);
};

ConnectorProbe installed() { return ConnectorProbe{true, ConnectorInfo::Status::ok, std::nullopt, true}; }

class OrchestrationTest : public AgentHostTest {
protected:
    AgentHostAssembly assemble(CredentialLoad loaded) {
        AgentHost::Dependencies deps;
        deps.api = [this](const URL&) { return relayAPI; };
        deps.relaySession = [this](RelaySessionSetup setup) {
            journal.push_back("relay.session");
            auto session = std::make_shared<FakeRelaySession>(std::move(setup));
            if (nextStopGate) session->stopGate = std::exchange(nextStopGate, nullptr);
            sessions.push_back(session);
            return session;
        };
        ConnectorSlots slots;
        slots.codex = CodexSlot{.make = [this](const HostParts& parts, std::optional<CodexBridgeDescriptor>,
                                               CodexSlot::StatusObserver) -> std::shared_ptr<CodexConnection> {
            if (!codexInstalled) return nullptr;
            codex = std::make_shared<FakeCodex>(journal, parts.store);
            codex->startGate = codexStartGate;
            return codex;
        }};
        slots.claude = ClaudeSlot{.make = [this](const HostParts&) -> std::shared_ptr<ClaudeConnection> {
            return std::make_shared<FakeClaude>(journal);
        }};
        slots.pi = RunSlot{.make = [this](const HostParts&, std::function<asio::awaitable<void>()>) -> std::shared_ptr<RunConnection> {
            return std::make_shared<FakeRuns>(journal);
        }};

        AgentHostAssembly::Options options;
        options.files = HostFiles::standard(tmp.path() / "data", tmp.path() / "home");
        options.files.acpManifestDirectory.reset();
        options.files.dshHome.reset();
        for (auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::pi})
            options.descriptors.push_back({kind, std::string(rawValue(kind)), true, true, [this, kind] {
                                               probes.fetch_add(1);
                                               return kind == ConnectorKind::codex && !codexInstalled
                                                          ? ConnectorProbe{false, ConnectorInfo::Status::degraded, {}, true}
                                                          : installed();
                                           }});
        options.orchestration = [slots](const HostParts& parts) -> std::shared_ptr<HostOrchestration> {
            return ConnectorOrchestration::make(parts, slots);
        };
        auto parts = AgentHostAssembly::build(io.get_executor(), clock, settings,
                                              [this, loaded] {
                                                  loads.fetch_add(1);
                                                  return loaded;
                                              },
                                              std::move(deps), std::move(options));
        host = parts.host;
        orchestrationOf = std::dynamic_pointer_cast<ConnectorOrchestration>(parts.orchestration);
        return parts;
    }

    std::string phoneTasksFile() const {
        std::ifstream in(tmp.path() / "data/phone-tasks.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    testsupport::TempFolder tmp{"wendro-orchestration"};
    Journal journal;
    std::atomic<int> probes{0};
    std::atomic<int> loads{0};
    bool codexInstalled = true;
    std::shared_ptr<Gate> codexStartGate;
    std::shared_ptr<FakeCodex> codex;
    std::shared_ptr<ConnectorOrchestration> orchestrationOf;
};

// Probes run before the credentials are read; then the relay session, then the connectors;
// the host is ready only at the end of that chain.
TEST_F(OrchestrationTest, StartUpRunsInItsOrder) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    EXPECT_EQ(probes.load(), 0);  // assembly probes nothing
    codexStartGate = std::make_shared<Gate>(io);
    run(host->start());
    EXPECT_EQ(probes.load(), 3);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_TRUE(host->isReady());
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0], "relay.session");
    EXPECT_EQ(journal[1], "codex.start");  // still held by its gate
    EXPECT_TRUE(orchestrationOf->codexRunning());
    EXPECT_TRUE(orchestrationOf->claudeRunning());
    EXPECT_NE(std::find(journal.begin(), journal.end(), "claude.sweep"), journal.end());
    codex->startGate->open();
    settle();
    EXPECT_EQ(journal.back(), "codex.started");

    // Unpaired, nothing starts even though every connector is enabled.
    journal.clear();
    assemble(CredentialLoad{CredentialLoad::Unpaired{}});
    run(host->start());
    EXPECT_TRUE(host->isReady());
    EXPECT_TRUE(journal.empty()) << journal.front();
}

// Shutdown waits for a start in flight, stops the connectors in order, writes the phone task
// that a connector recorded (its delayed save has not come yet) and only then stops the relay.
TEST_F(OrchestrationTest, ShutdownStopsInOrderAndWritesPendingSaves) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    codexStartGate = std::make_shared<Gate>(io);
    run(host->start());
    auto relayStop = std::make_shared<Gate>(io);
    sessions.back()->stopGate = relayStop;
    journal.clear();

    auto done = spawn(host->shutdown());
    EXPECT_FALSE(*done);
    EXPECT_TRUE(journal.empty());  // waiting for the Codex start in flight
    codex->startGate->open();
    settle();
    // The relay stop hangs: the phone task is on disk already.
    EXPECT_FALSE(*done);
    EXPECT_NE(phoneTasksFile().find("codex:thread-1"), std::string::npos) << phoneTasksFile();
    const Journal order(journal.begin(), journal.end());
    const Journal expected = {"codex.started", "claude.shutdown", "codex.stop", "codex.stopped", "pi.endRuns"};
    EXPECT_EQ(order, expected);
    relayStop->open();
    settle();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(sessions.back()->stopped);
    EXPECT_FALSE(orchestrationOf->codexRunning());
    EXPECT_FALSE(orchestrationOf->claudeRunning());
    EXPECT_FALSE(host->isReady());
}

// A stop and a start asked in quick succession run one after the other, never overlapping.
TEST_F(OrchestrationTest, RestartWaitsForTheStop) {
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    run(host->start());
    auto stopGate = std::make_shared<Gate>(io);
    codex->stopGate = stopGate;
    journal.clear();
    run(host->setConnectorEnabled(ConnectorKind::codex, false));
    run(host->setConnectorEnabled(ConnectorKind::codex, true));
    EXPECT_EQ(journal, (Journal{"codex.stop"}));
    stopGate->open();
    settle();
    EXPECT_EQ(journal, (Journal{"codex.stop", "codex.stopped", "codex.start", "codex.started"}));
}

// Without a codex program the connector is never built; the error is logged once.
TEST_F(OrchestrationTest, MissingCodexIsLoggedOnce) {
    codexInstalled = false;
    auto parts = assemble(CredentialLoad{pairedCredentials(PairKey::random())});
    ::testing::internal::CaptureStderr();
    run(host->start());
    orchestrationOf->reconcileConnectors();
    orchestrationOf->reconcileConnectors();
    const auto err = ::testing::internal::GetCapturedStderr();
    const std::string line = "未找到 codex 可执行文件，无法执行命令，只能只读展示";
    const auto first = err.find(line);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
    EXPECT_TRUE(orchestrationOf->codexBinaryMissing());
    EXPECT_FALSE(orchestrationOf->codexRunning());
}

}  // namespace
}  // namespace wendro::testing
