#pragma once

// An agent host over scripted stand-ins: the relay's REST calls, the relay session, the task
// store view, the settings and the orchestration. Everything runs on one io_context that the
// test drives; nothing sleeps.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Host/AgentHost.hpp"
#include "WendroAgentCore/Host/AgentHostAssembly.hpp"
#include "WendroAgentCore/Host/NullHostOrchestration.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

#include "Support/ChannelEvents.hpp"
#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace wendro::testing {

// Holds a coroutine until opened.
class Gate {
public:
    explicit Gate(asio::io_context& io) : timer_(std::make_shared<asio::steady_timer>(io)) {
        timer_->expires_at(asio::steady_timer::time_point::max());
    }
    void open() {
        opened_ = true;
        timer_->cancel();
    }
    bool waiting() const { return waiting_ > 0; }
    asio::awaitable<void> wait() {
        if (opened_) co_return;
        ++waiting_;
        boost::system::error_code ec;
        co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        --waiting_;
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    bool opened_ = false;
    int waiting_ = 0;
};

template <class T>
struct Scripted {
    std::variant<T, std::exception_ptr> outcome;
    std::shared_ptr<Gate> gate{};
};

template <class T>
Scripted<T> failing(int status, std::string body = "{}") {
    return Scripted<T>{std::make_exception_ptr(RelayAPIError(status, std::move(body)))};
}

// Counts the changes a service tells, or those of all the host's services.
struct ChangeCount final : ChangeListener {
    void changed() override { ++count; }
    int count = 0;
};

inline std::shared_ptr<ChangeCount> countChanges(ChangeSignal& signal) {
    auto counter = std::make_shared<ChangeCount>();
    signal.subscribe(counter);
    return counter;
}

inline std::shared_ptr<ChangeCount> countChanges(const AgentHost& host) {
    auto counter = std::make_shared<ChangeCount>();
    for (ChangeSignal* signal : host.changeSignals()) signal->subscribe(counter);
    return counter;
}

class FakeRelayAPI final : public HostRelayAPI {
public:
    std::deque<Scripted<AgentRegisterResponse>> registers;
    std::deque<Scripted<AgentInviteResponse>> invites;
    std::deque<Scripted<AgentDevicesResponse>> deviceLists;
    std::deque<Scripted<bool>> removals;
    std::vector<std::string> calls;  // "register", "invite <agent>", "revoke <agent>", "devices", "remove <id>"
    std::vector<std::string> urls;   // base URL of every client made

    asio::awaitable<AgentRegisterResponse> registerAgent() override {
        calls.push_back("register");
        AgentRegisterResponse fallback{"agent-1", "token-1", "CODE-1", "2026-12-21T22:00:00Z"};
        co_return co_await take(registers, std::move(fallback));
    }
    asio::awaitable<AgentInviteResponse> invite(RelayCredentials credentials) override {
        calls.push_back("invite " + credentials.agentId);
        AgentInviteResponse fallback{"INVITE-1", "2026-12-21T22:05:00Z"};
        co_return co_await take(invites, std::move(fallback));
    }
    asio::awaitable<void> revokePair(RelayCredentials credentials) override {
        calls.push_back("revoke " + credentials.agentId);
        co_return;
    }
    asio::awaitable<AgentDevicesResponse> devices(RelayCredentials credentials) override {
        calls.push_back("devices " + credentials.agentId);
        AgentDevicesResponse fallback = lastDevices;
        co_return co_await take(deviceLists, std::move(fallback));
    }
    asio::awaitable<void> removeClient(std::string clientId, RelayCredentials) override {
        calls.push_back("remove " + clientId);
        bool fallback = true;
        (void)co_await take(removals, std::move(fallback));
    }

    AgentDevicesResponse lastDevices{};

private:
    template <class T>
    asio::awaitable<T> take(std::deque<Scripted<T>>& queue, T fallback) {
        if (queue.empty()) co_return fallback;
        auto next = std::move(queue.front());
        queue.pop_front();
        if (next.gate) co_await next.gate->wait();
        if (auto* error = std::get_if<std::exception_ptr>(&next.outcome)) std::rethrow_exception(*error);
        co_return std::get<T>(next.outcome);
    }
};

class FakeRelaySession final : public HostRelaySession {
public:
    explicit FakeRelaySession(RelaySessionSetup s) : setup(std::move(s)) {}
    void start() override { ++starts; }
    void quit() override { ++quits; }
    void endNow() override {}
    asio::awaitable<void> stop() override {
        ++stops;
        if (stopGate) co_await stopGate->wait();
        stopped = true;
    }
    RelaySessionSetup setup;
    int starts = 0;
    int quits = 0;
    int stops = 0;
    bool stopped = false;
    std::shared_ptr<Gate> stopGate;
};

class FakeStore final : public HostStoreAccess {
public:
    FakeStore() : registry(ConnectorDescriptor::placeholders()) {}
    Snapshot makeSnapshot() override {
        Snapshot s = snapshot;
        AgentInfo agent;
        agent.agentId = agentId;
        agent.connectors = registry.connectorInfos({});
        s.agents.insert(s.agents.begin(), agent);
        return s;
    }
    std::vector<TaskRecord> phoneStartedTasks() override { return phoneTasks; }
    void publishSnapshot() override { ++published; }
    void setConnector(ConnectorKind kind, bool enabled) override { registry.setEnabled(kind, enabled); }
    void setAcpAgent(const std::string& id, bool enabled) override { registry.setAcpEnabled(id, enabled); }
    void updateAgentId(std::string_view id) override { agentId = std::string(id); }
    void setProjectsRoot(std::optional<std::string> root) override { projectsRoot = std::move(root); }
    void removeArtifact(std::string_view, std::string_view) override {}
    ConnectorRegistry& connectors() override { return registry; }
    void flushPendingSaves() override { ++flushes; }
    std::unique_ptr<EventStream> subscribeEvents() override { return std::make_unique<testsupport::EndedEventStream>(); }

    ConnectorRegistry registry;
    int flushes = 0;
    Snapshot snapshot{};
    std::vector<TaskRecord> phoneTasks{};
    std::string agentId{};
    std::optional<std::string> projectsRoot{};
    int published = 0;
};

class FakeSettings final : public HostSettingsAccess {
public:
    std::string relayURLString() const override { return relay; }
    void setRelayURLString(std::string text) override { relay = std::move(text); }
    std::string agentHomePath() const override { return codexHome; }
    std::string projectsRootPath() const override { return "/home/u/WendroProjects"; }
    void save() override { ++saves; }
    void setEnabledConnectors(const std::set<ConnectorKind>& enabled) override { enabledConnectors = enabled; }
    void setAcpEnabledOverrides(const std::map<std::string, bool>& overrides) override { acpOverrides = overrides; }
    std::map<ConnectorKind, bool> connectorStates() const override { return savedStates; }
    std::map<std::string, bool> acpEnabledOverrides() const override { return acpOverrides; }
    std::map<ConnectorKind, bool> savedStates;

    std::string relay = "https://relay.example.test";
    std::string codexHome = "~/.codex";
    int saves = 0;
    std::optional<std::set<ConnectorKind>> enabledConnectors;
    std::map<std::string, bool> acpOverrides;
};

class FakeOrchestration final : public NullHostOrchestration {
public:
    explicit FakeOrchestration(asio::io_context& io) : io_(io) {}
    void reconcileConnectors() override { ++reconciles; }
    void agentHomeChanged() override { ++codexHomeChanges; }
    void recheckAgentConnectors() override { ++rechecks; }
    void dropPhoneSessions() override { ++phoneSessionDrops; }
    void setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) override {
        remoteControlKeys.emplace_back(std::move(agentId), key.has_value());
    }
    asio::awaitable<void> awaitTransition(ConnectorKind kind) override {
        transitionsAwaited.push_back(kind);
        if (auto gate = transitionGates[kind]) co_await gate->wait();
    }
    asio::awaitable<void> updatePermissionInspector() override {
        if (inspectionGate) co_await std::exchange(inspectionGate, nullptr)->wait();
    }
    std::shared_ptr<Gate> inspectionGate;

    asio::awaitable<ConnectorReadings> readConnectors() override {
        ConnectorReadings readings;
        if (port) readings.webPorts.emplace(ConnectorKind::dsh, *port);  // read at the start, as the connector answers
        if (!portGates.empty()) {
            auto gate = portGates.front();
            portGates.pop_front();
            if (gate) co_await gate->wait();
        }
        for (const auto& id : acpIds) readings.running.insert(ConnectorRef::acp(id));
        co_return readings;
    }
    asio::awaitable<void> closeAllTerminals() override {
        if (terminals) terminals = 0;
        co_return;
    }
    std::optional<std::int64_t> liveTerminalCount() override { return terminals; }

    std::optional<int> port;
    std::deque<std::shared_ptr<Gate>> portGates;
    std::set<std::string> acpIds;
    std::optional<std::int64_t> terminals;
    int reconciles = 0;
    int codexHomeChanges = 0;
    int rechecks = 0;
    int phoneSessionDrops = 0;
    std::vector<std::pair<std::optional<std::string>, bool>> remoteControlKeys;
    std::vector<ConnectorKind> transitionsAwaited;
    std::map<ConnectorKind, std::shared_ptr<Gate>> transitionGates;

private:
    asio::io_context& io_;
};

class AgentHostTest : public ::testing::Test {
protected:
    AgentHostTest() {
        store = std::make_shared<FakeStore>();
        settings = std::make_shared<FakeSettings>();
        orchestration = std::make_shared<FakeOrchestration>(io);
    }

    // The relay side of a host: the fake API and sessions above (or the factories) and the
    // credential store.
    AgentHost::Dependencies fakeRelayDependencies() {
        AgentHost::Dependencies deps;
        deps.api = [this](const URL& url) -> std::shared_ptr<HostRelayAPI> {
            if (apiFactory) return apiFactory(url);
            relayAPI->urls.push_back(url.text);
            return relayAPI;
        };
        deps.relaySession = [this](RelaySessionSetup setup) -> std::shared_ptr<HostRelaySession> {
            if (sessionFactory) return sessionFactory(std::move(setup));
            auto session = std::make_shared<FakeRelaySession>(std::move(setup));
            if (nextStopGate) session->stopGate = std::exchange(nextStopGate, nullptr);
            sessions.push_back(session);
            return session;
        };
        deps.credentials = credentialStore;
        return deps;
    }

    std::shared_ptr<AgentHost> makeHost() {
        auto deps = fakeRelayDependencies();
        AgentHost::Services services{store, settings, commands, orchestration, &clock};
        host = AgentHostAssembly::makeHost(io.get_executor(), std::move(deps), std::move(services));
        return host;
    }

    static asio::awaitable<CommandResult> dispatch(AgentHostTest* test, Command command) {
        test->dispatched.push_back(command.id);
        co_return CommandResult{command.id, test->dispatchOK, std::nullopt, std::nullopt, {}};
    }
    // The host's credential store: it loads `load` (or what `loader` answers) and notes what the
    // host saves and removes.
    struct Credentials final : CredentialStore {
        explicit Credentials(AgentHostTest* owner) : test(owner) {}
        CredentialLoad load() override { return test->loader ? test->loader() : test->load; }
        void save(const RelayCredentials& c) override {
            if (test->saveFailure) std::rethrow_exception(test->saveFailure);
            test->saved.push_back(c);
        }
        bool remove() override {
            ++test->deletes;
            return test->deleteSucceeds;
        }
        AgentHostTest* test;
    };

    // The dispatcher the host is given: it notes each command and answers dispatchOK.
    struct Commands final : CommandHandler {
        explicit Commands(AgentHostTest* owner) : test(owner) {}
        asio::awaitable<CommandResult> handleCommand(Command command) override { return dispatch(test, std::move(command)); }
        AgentHostTest* test;
    };

    // Starts `task` and runs what is ready; the flag tells when it has ended.
    std::shared_ptr<bool> spawn(asio::awaitable<void> task) {
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
            *done = true;
            if (e) ADD_FAILURE() << "spawned task failed";
        });
        settle();
        return done;
    }

    // Runs `task` to its end, then whatever became ready meanwhile.
    template <class T>
    T run(asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            testsupport::runAwaitable(io, std::move(task));
            settle();
        } else {
            T value = testsupport::runAwaitable(io, std::move(task));
            settle();
            return value;
        }
    }
    void settle() { testsupport::settle(io); }

    // A started host holding `credentials`, or unpaired.
    std::shared_ptr<AgentHost> startedHost(std::optional<RelayCredentials> credentials = std::nullopt) {
        if (credentials) load = CredentialLoad{*credentials};
        makeHost();
        run(host->start());
        return host;
    }

    static RelayCredentials pairedCredentials(const PairKey& key) {
        return RelayCredentials{
            *URL::parse("https://relay.example.test"), "agent-0", "token-0", "pair-0", key.toBase64URL(), std::nullopt};
    }

    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<FakeRelayAPI> relayAPI = std::make_shared<FakeRelayAPI>();
    std::function<std::shared_ptr<HostRelayAPI>(const URL&)> apiFactory;  // set: the real REST client
    HostRelaySessionFactory sessionFactory;                               // set: the real relay client
    std::shared_ptr<FakeStore> store;
    std::shared_ptr<FakeSettings> settings;
    std::shared_ptr<FakeOrchestration> orchestration;
    std::vector<std::shared_ptr<FakeRelaySession>> sessions;
    std::shared_ptr<Gate> nextStopGate;
    std::vector<RelayCredentials> saved;
    std::exception_ptr saveFailure;
    bool deleteSucceeds = true;
    int deletes = 0;
    std::vector<std::string> dispatched;
    std::shared_ptr<CommandHandler> commands = std::make_shared<Commands>(this);
    bool dispatchOK = true;
    CredentialLoad load{CredentialLoad::Unpaired{}};
    std::function<CredentialLoad()> loader;  // set: answers the loads instead of `load`
    std::shared_ptr<CredentialStore> credentialStore = std::make_shared<Credentials>(this);
    std::shared_ptr<AgentHost> host;
};

}  // namespace wendro::testing
