#pragma once

// The orchestration over the real assembly (task store, registry, dispatcher), with fake
// connectors whose starts and stops take as long as the test holds them.

#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Claude/ClaudeHookServer.hpp"
#include "WendroConnectors/Codex/CodexAppServerSlot.hpp"
#include "WendroConnectors/Codex/CodexBridgeHandover.hpp"
#include "WendroAgentCore/AgentHostFixture.hpp"
#include "WendroAgentCore/FakeRelay.hpp"
#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "WendroAgentCore/Orchestration/BuiltInAgents.hpp"
#include "WendroAgentCore/Orchestration/ConnectorOrchestration.hpp"
#include "WendroAgentCore/Orchestration/ToolAPISlot.hpp"

#include "Support/Files.hpp"
#include "Support/TempFolder.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace wendro::testing {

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

class FakeCodex final : public AgentConnection, public CodexDesktopHandoff {
public:
    FakeCodex(Journal& journal, std::shared_ptr<TaskStore> store, std::optional<CodexBridgeDescriptor> bridgeValue,
              std::function<void(CodexConnectorStatus)> observerValue)
        : bridge(std::move(bridgeValue)), journal_(journal), store_(std::move(store)), observer_(std::move(observerValue)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    asio::awaitable<void> start() override {
        journal_.push_back(bridge ? "codex.start bridge" : "codex.start");
        if (startGate) co_await startGate->wait();
        store_->notePhoneStarted("codex:thread-1");  // a phone task, saved after a delay
        if (readyOnStart) report(CodexConnectorStatus::Phase::ready);
        journal_.push_back("codex.started");
    }
    asio::awaitable<void> stop() override {
        journal_.push_back("codex.stop");
        if (stopGate) co_await stopGate->wait();
        journal_.push_back("codex.stopped");
    }
    asio::awaitable<bool> requestDesktopHandoff() override {
        journal_.push_back(busy ? "codex.handoff refused" : "codex.handoff");
        co_return !busy;
    }
    void report(CodexConnectorStatus::Phase phase) {
        CodexConnectorStatus status;
        status.phase = phase;
        observer_(status);
    }

    std::shared_ptr<Gate> startGate, stopGate;
    bool readyOnStart = true;
    bool busy = false;
    const std::optional<CodexBridgeDescriptor> bridge;

private:
    Journal& journal_;
    std::shared_ptr<TaskStore> store_;
    std::function<void(CodexConnectorStatus)> observer_;
    std::shared_ptr<TaskConnector> tasks_ = std::make_shared<NoTasks>(ConnectorKind::codex);
};

class FakeClaude final : public AgentConnection, public HookEndpoint {
public:
    explicit FakeClaude(Journal& journal) : journal_(journal) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) override {
        journal_.push_back("claude.hook " + request.path + " " + request.body);
        co_return LocalHookServer::Response::json("{\"decision\":\"ok\"}");
    }
    asio::awaitable<void> start() override {
        journal_.push_back("claude.sweep");
        co_return;
    }
    asio::awaitable<void> stop() override {
        journal_.push_back("claude.shutdown");
        co_return;
    }

private:
    Journal& journal_;
    std::shared_ptr<TaskConnector> tasks_ = std::make_shared<NoTasks>(ConnectorKind::claude);
};

class FakeRuns final : public AgentConnection {
public:
    explicit FakeRuns(Journal& journal) : journal_(journal) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return tasks_; }
    asio::awaitable<void> stop() override {
        journal_.push_back("pi.endRuns");
        co_return;
    }

private:
    Journal& journal_;
    std::shared_ptr<TaskConnector> tasks_ = std::make_shared<NoTasks>(ConnectorKind::pi);
};

// Codex's history as the observer reads it: nothing yet, each read counted; with a home folder,
// missing while that folder does not exist.
class CountedHistory final : public SessionSnapshotSource {
public:
    explicit CountedHistory(std::shared_ptr<std::atomic<int>> reads, std::optional<std::string> home = std::nullopt)
        : reads_(std::move(reads)), home_(std::move(home)) {}
    SessionSnapshot snapshot(const std::string&) override {
        reads_->fetch_add(1);
        if (home_ && !std::filesystem::exists(*home_)) throw SessionSourceUnavailable("未找到 Codex 数据库：" + *home_);
        return {};
    }
    std::optional<std::string> storeFolder() const override { return home_; }

private:
    std::shared_ptr<std::atomic<int>> reads_;
    std::optional<std::string> home_;
};

inline ConnectorProbe installed() { return ConnectorProbe{true, ConnectorInfo::Status::ok, std::nullopt, true}; }

class OrchestrationTest : public AgentHostTest {
protected:
    AgentHostAssembly assemble(CredentialLoad loaded) {
        auto deps = fakeRelayDependencies();
        deps.relaySession = [this, made = deps.relaySession](RelaySessionSetup setup) {
            journal.push_back("relay.session");
            return made(std::move(setup));
        };
        ConnectorSlots slots;
        CodexDesktop desktop;
        desktop.make = [this](const ConnectorParts&, ConnectorContext, std::optional<CodexBridgeDescriptor> bridge,
                              std::function<void(CodexConnectorStatus)> status) -> std::shared_ptr<AgentConnection> {
            codexBuilds.push_back(bridge);
            if (!codexInstalled || (bridge && !bridgeLauncher)) return nullptr;
            codex = std::make_shared<FakeCodex>(journal, orchestrationOf->parts().store, bridge, std::move(status));
            codex->startGate = codexStartGate;
            codex->readyOnStart = codexReadyOnStart;
            return codex;
        };
        desktop.bridgeDescriptor = [this] { return advertisedBridge; };
        desktop.bridgeReady = [this](CodexBridgeDescriptor descriptor) { return answerReady(this, std::move(descriptor)); };
        desktop.desktopBridges = codexDesktopBridges;
        if (withCodexHistory)
            desktop.history = [reads = codexHistoryReads,
                               home = codexHome](const ConnectorParts&) -> SessionObserver::Provider {
                auto source = std::make_shared<CountedHistory>(reads, home);
                return [source] { return source; };
            };
        AgentSlot codexSlot = codexSlotWith(std::move(desktop));
        codexSlot.kind = ConnectorKind::codex;
        codexSlot.displayName = "Codex";
        codexSlot.shutdownOrder = 2;
        slots.agents.push_back(std::move(codexSlot));
        if (withToolAPI) slots.toolAPI = toolAPIHandler;
        AgentSlot claudeSlot{.kind = ConnectorKind::claude,
                             .life = AgentSlot::Life::gated,
                             .shutdownOrder = 1,
                             .make = [this](const ConnectorParts&, ConnectorContext) -> std::shared_ptr<AgentConnection> {
                                 return std::make_shared<FakeClaude>(journal);
                             }};
        // Claude Code's own hook server; the hooks in the settings only where a test says they are outdated.
        AgentHooks hooks;
        hooks.server = makeClaudeHookServer;
        if (claudeHooksOutdated) hooks.upgrade = [](const ConnectorParts&) { return true; };
        claudeSlot.extensions.push_back(std::make_shared<const AgentHooks>(std::move(hooks)));
        slots.agents.push_back(std::move(claudeSlot));
        slots.agents.push_back(
            AgentSlot{.kind = ConnectorKind::pi,
                      .life = AgentSlot::Life::perTurn,
                      .shutdownOrder = 3,
                      .make = [this](const ConnectorParts&, ConnectorContext) -> std::shared_ptr<AgentConnection> {
                          return std::make_shared<FakeRuns>(journal);
                      }});
        if (withAcp) {
            AgentSlot hub = builtInAgent(ConnectorKind::acp)->slot();
            hub.kind = ConnectorKind::acp;
            hub.shutdownOrder = 5;
            slots.agents.push_back(std::move(hub));
        }
        slots.secureInputWaiting = [this] { return secureInputWaiting; };

        AgentHostAssembly::Options options;
        options.host = hostIdentity;
        options.systemPermissionCapture = systemPermissionCapture;
        options.permissionScreenshotUpload = permissionScreenshotUpload;
        if (withPreviews) {
            options.workspace = true;
            options.previewTunnelTransport = [] {
                return std::make_shared<EventLoopPreviewTunnelTransport>(EventLoopWebSocketTransport::previewTunnel());
            };
        }
        options.files = HostFiles::standard(tmp.path() / "data", tmp.path() / "home");
        options.artifactServices = true;
        options.capabilities = agentCapabilities();
        options.agentNames = agentNotificationNames();
        if (noInbox) options.files.attachmentInbox.reset();
        for (auto kind : {ConnectorKind::codex, ConnectorKind::claude, ConnectorKind::pi})
            options.descriptors.push_back({kind, std::string(rawValue(kind)), true, true, [this, kind] {
                                               probes.fetch_add(1);
                                               if (std::this_thread::get_id() == testThread) probesOnMain.fetch_add(1);
                                               return kind == ConnectorKind::codex && !codexInstalled
                                                          ? ConnectorProbe{false, ConnectorInfo::Status::degraded, {}, true}
                                                          : installed();
                                           }});
        options.orchestration = [slots](const HostParts& parts) -> std::shared_ptr<HostOrchestration> {
            return ConnectorOrchestration::make(parts, slots);
        };
        loader = [this, loaded, held = loadHeld] {
            loads.fetch_add(1);
            if (held.valid()) held.wait();
            return loaded;
        };
        auto parts = AgentHostAssembly::build(io.get_executor(), clock, UncachedURLSession::shared(), settings, std::move(deps),
                                              std::move(options));
        host = parts.host;
        orchestrationOf = std::dynamic_pointer_cast<ConnectorOrchestration>(parts.orchestration);
        return parts;
    }

    static asio::awaitable<bool> answerReady(OrchestrationTest* test, CodexBridgeDescriptor descriptor) {
        test->readinessAsked.push_back(descriptor);
        co_return test->bridgeAnswersReady;
    }

    // Credentials for the fake relay's REST side, where previews are created; started on first use.
    RelayCredentials relayCredentials() {
        if (!relay) {
            relay = std::make_unique<FakeRelay>();
            relay->wakeOn(io);
        }
        RelayCredentials credentials = pairedCredentials(PairKey::random());
        credentials.relayURL = *URL::parse(relay->httpURL());
        return credentials;
    }

    std::string phoneTasksFile() const { return testsupport::readFile(tmp.path() / "data/phone-tasks.json"); }

    // A bridge whose process is this test: alive for as long as the test runs.
    static CodexBridgeDescriptor liveBridge(std::string token = std::string(32, 't')) {
        return CodexBridgeDescriptor{4242, std::move(token), static_cast<std::int32_t>(::getpid()),
                                     static_cast<std::int32_t>(::getppid()), "instance-1"};
    }

    testsupport::TempFolder tmp{"wendro-orchestration"};
    Journal journal;
    std::atomic<int> probes{0};
    std::atomic<int> probesOnMain{0};  // run on the test's thread, which runs the main context
    const std::thread::id testThread = std::this_thread::get_id();
    bool claudeHooksOutdated = false;  // the Claude slot's hook upgrade reports a change
    std::atomic<int> loads{0};
    // Valid: the credential load (on the pool) waits for it.
    std::shared_future<void> loadHeld;
    bool withToolAPI = false;
    bool withPreviews = false;
    bool withAcp = false;  // the ACP hub over home/.wendro/agents  // previews and the workspace over the fake relay's tunnels
    HostIdentity hostIdentity = HostIdentity::linux();
    bool secureInputWaiting = false;  // a password box waits on the computer
    std::unique_ptr<FakeRelay> relay;
    bool noInbox = false;
    bool withCodexHistory = false;
    std::shared_ptr<std::atomic<int>> codexHistoryReads = std::make_shared<std::atomic<int>>(0);
    std::optional<std::string> codexHome;  // set: the history is missing while this folder is
    bool codexInstalled = true;
    bool codexDesktopBridges = true;
    bool bridgeLauncher = true;
    bool codexReadyOnStart = true;
    std::shared_ptr<Gate> codexStartGate;
    std::shared_ptr<FakeCodex> codex;
    std::vector<std::optional<CodexBridgeDescriptor>> codexBuilds;
    std::optional<CodexBridgeDescriptor> advertisedBridge;
    bool bridgeAnswersReady = false;
    std::vector<CodexBridgeDescriptor> readinessAsked;
    PermissionInspection::Capture systemPermissionCapture;
    PermissionInspection::Upload permissionScreenshotUpload;
    std::shared_ptr<ConnectorOrchestration> orchestrationOf;
    // The Codex slot's bridge handover; the test fails where there is none.
    CodexBridgeHandover& codexBridge() const {
        auto handover = orchestrationOf->supervisor<CodexBridgeHandover>(ConnectorKind::codex);
        if (!handover) throw std::logic_error("no Codex bridge handover");
        return *handover;
    }
};

}  // namespace wendro::testing
