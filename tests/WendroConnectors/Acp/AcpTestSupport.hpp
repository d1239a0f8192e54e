#pragma once

// A connector under test: a task store on a test io_context with a manual clock, and a scripted
// ACP agent behind an in-process process handle, for the turns and failures a real agent program
// cannot be made to show on cue (its protocol is what the connector relies on, nothing else). The
// real agents run in the tests that use the SDK's example agent and opencode.

#include "WendroProtocol/Event.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreConnectorStore.hpp"
#include "WendroConnectors/Acp/AcpHub.hpp"

#include "Support/RunAwaitable.hpp"
#include "Support/TempFolder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro::acptest {

namespace asio = boost::asio;

// One run of the scripted agent, as the connector's launcher sees it.
class FakeProcess final : public AgentProcessHandle {
public:
    explicit FakeProcess(std::function<void(std::string)> onLine) : onLine_(std::move(onLine)) {}

    asio::awaitable<std::optional<std::string>> nextLine() override {
        auto chunk = co_await output_.receive();
        co_return chunk;
    }
    asio::awaitable<void> writeStdin(std::string data) override {
        if (exited_) throw std::runtime_error("子进程的 stdin 已经关了");
        pending_ += data;
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            onLine_(std::move(line));
        }
        co_return;
    }
    void terminate() override {
        ++terminations;
        end(143, std::nullopt);
    }
    asio::awaitable<AgentProcessExit> waitForExit() override { co_return co_await exit_->value(); }

    void write(const std::string& line) {
        if (!exited_) output_.send(line + "\n");
    }
    void end(int status, std::optional<std::string> reason) {
        if (exited_) return;
        exited_ = true;
        output_.close();
        exit_->resumeReturning(AgentProcessExit{status, std::move(reason)});
    }
    bool exited() const { return exited_; }
    int terminations = 0;

private:
    std::function<void(std::string)> onLine_;
    std::string pending_;
    Channel<std::string> output_;
    bool exited_ = false;
    std::shared_ptr<OneShotContinuation<AgentProcessExit>> exit_ = OneShotContinuation<AgentProcessExit>::create();
};

// An ACP agent that answers from `answer` (a result, a JSON-RPC error it throws, or none to hold
// the request for `respond` later) and can send notifications and requests of its own.
class FakeAgent {
public:
    using Answer = std::function<std::optional<JSONValue>(const std::string& method, const JSONValue& params)>;

    FakeAgent() {
        answer = [this](const std::string& method, const JSONValue&) -> std::optional<JSONValue> {
            if (method == "initialize") return initializeResult;
            if (method == "session/new") return JSONValue::object({{"sessionId", "s" + std::to_string(++sessionCounter)}});
            if (method == "session/prompt") return std::nullopt;  // held until the test ends the turn
            return JSONValue::object({});
        };
    }

    JSONValue initializeResult = JSONValue::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},"sessionCapabilities":{"list":{}}}})");
    Answer answer;
    int sessionCounter = 0;
    std::vector<JSONValue> received;            // every message of the host, in order
    std::map<std::int64_t, JSONValue> held;     // requests of the host not answered yet, by id
    std::map<std::int64_t, JSONValue> replies;  // the host's answers to our requests, by id
    std::vector<std::shared_ptr<FakeProcess>> processes;
    std::int64_t nextRequestId = 0;
    bool launchFails = false;

    std::shared_ptr<FakeProcess> process() const { return processes.empty() ? nullptr : processes.back(); }

    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& m : received)
            if (const JSONValue* method = m["method"]) out.push_back(*method->stringValue());
        return out;
    }
    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& m : methods()) n += m == method;
        return n;
    }
    // The params of the last request of that method.
    JSONValue lastParams(const std::string& method) const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (const JSONValue* m = (*it)["method"]; m && *m->stringValue() == method) return *(*it)["params"];
        return JSONValue();
    }
    // The id of the held request of that method (the newest).
    std::optional<std::int64_t> heldId(const std::string& method) const {
        std::optional<std::int64_t> id;
        for (const auto& [key, message] : held)
            if (*message["method"]->stringValue() == method) id = key;
        return id;
    }

    void respond(std::int64_t id, JSONValue result) {
        held.erase(id);
        process()->write(JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}).serialized());
    }
    void respondError(std::int64_t id, std::int64_t code, std::string message, std::optional<JSONValue> data = std::nullopt) {
        held.erase(id);
        process()->write(
            JSONValue::object(
                {{"jsonrpc", "2.0"}, {"id", id}, {"error", JSONRPCError(code, std::move(message), std::move(data)).toJSON()}})
                .serialized());
    }
    // Ends the held prompt of the session.
    void endTurn(const std::string& sessionId, const std::string& stopReason = "end_turn") {
        for (const auto& [id, message] : held)
            if (*message["method"]->stringValue() == "session/prompt" &&
                *(*message["params"])["sessionId"]->stringValue() == sessionId) {
                respond(id, JSONValue::object({{"stopReason", stopReason}}));
                return;
            }
        ADD_FAILURE() << "no prompt held for " << sessionId;
    }
    void update(const std::string& sessionId, const std::string& updateJSON) {
        process()->write(JSONValue::object({{"jsonrpc", "2.0"},
                                            {"method", "session/update"},
                                            {"params", JSONValue::object({{"sessionId", sessionId},
                                                                          {"update", JSONValue::parse(updateJSON)}})}})
                             .serialized());
    }
    std::int64_t requestPermission(const std::string& sessionId, const std::string& callId, const std::string& kind = "edit") {
        const std::int64_t id = nextRequestId++;
        const std::string params =
            R"({"sessionId":")" + sessionId + R"(","toolCall":{"toolCallId":")" + callId + R"(","title":"Edit file","kind":")" +
            kind +
            R"("},"options":[{"kind":"allow_once","name":"Allow this change","optionId":"allow"},{"kind":"allow_always","name":"Always","optionId":"always"},{"kind":"reject_once","name":"Skip this change","optionId":"reject"}]})";
        process()->write(JSONValue::object({{"jsonrpc", "2.0"},
                                            {"id", id},
                                            {"method", "session/request_permission"},
                                            {"params", JSONValue::parse(params)}})
                             .serialized());
        return id;
    }

    // The launcher the connector is given.
    AcpConnector::Launcher launcher() {
        return [this](const AcpLaunchRequest& request) -> std::shared_ptr<AgentProcessLauncher> {
            requests.push_back(request);
            return std::make_shared<Launch>(this);
        };
    }
    std::vector<AcpLaunchRequest> requests;

private:
    struct Launch final : AgentProcessLauncher {
        explicit Launch(FakeAgent* agentValue) : agent(agentValue) {}
        std::shared_ptr<AgentProcessHandle> launch(const asio::any_io_executor&) override {
            if (agent->launchFails) throw std::runtime_error("无法启动 agent：没有这个文件");
            FakeAgent* owner = agent;
            auto process = std::make_shared<FakeProcess>([owner](std::string line) { owner->onLine(std::move(line)); });
            agent->processes.push_back(process);
            return process;
        }
        FakeAgent* agent;
    };

    void onLine(std::string line) {
        JSONValue message = JSONValue::parse(line);
        received.push_back(message);
        const JSONValue* id = message["id"];
        const JSONValue* method = message["method"];
        if (!method) {  // an answer of the host to one of our requests
            if (id && id->intValue()) replies[*id->intValue()] = message;
            return;
        }
        if (!id) return;
        std::optional<JSONValue> result;
        try {
            result = answer(*method->stringValue(), message["params"] ? *message["params"] : JSONValue());
        } catch (const JSONRPCError& error) {
            process()->write(JSONValue::object({{"jsonrpc", "2.0"}, {"id", *id}, {"error", error.toJSON()}}).serialized());
            return;
        }
        if (!result) {
            held[*id->intValue()] = message;
            return;
        }
        process()->write(JSONValue::object({{"jsonrpc", "2.0"}, {"id", *id}, {"result", *result}}).serialized());
    }
};

// A real launcher whose processes are kept, so a test can wait for their ends.
struct RecordingLauncher final : AgentProcessLauncher {
    RecordingLauncher(std::shared_ptr<AgentProcessLauncher> realValue,
                      std::vector<std::shared_ptr<AgentProcessHandle>>* handlesValue)
        : real(std::move(realValue)), handles(handlesValue) {}
    std::shared_ptr<AgentProcessHandle> launch(const asio::any_io_executor& executor) override {
        auto handle = real->launch(executor);
        handles->push_back(handle);
        return handle;
    }
    // The standard launcher, recording into `handles`.
    static AcpConnector::Launcher standard(std::vector<std::shared_ptr<AgentProcessHandle>>* handles) {
        return [handles](const AcpLaunchRequest& request) -> std::shared_ptr<AgentProcessLauncher> {
            return std::make_shared<RecordingLauncher>(standardAcpLauncher(request, systemClock()), handles);
        };
    }
    std::shared_ptr<AgentProcessLauncher> real;
    std::vector<std::shared_ptr<AgentProcessHandle>>* handles;
};

// The task store, registry, archive and clock a connector works against.
class ConnectorFixture : public ::testing::Test {
protected:
    ConnectorFixture() : registry(std::make_shared<ConnectorRegistry>(ConnectorDescriptor::placeholders())) {
        registry->setAcpEntries({{.id = "agent", .displayName = "Agent"}, {.id = "opencode", .displayName = "OpenCode"}});
        TaskStore::Configuration c;
        c.identity = AgentIdentity("host-1", "studio", "1.0.0");
        c.connectors = registry;
        c.outsideProjects.homeDirectory = home.str();
        store = TaskStore::make(io.get_executor(), clock, c);
        archive = std::make_shared<AcpSessionArchive>(folder / "acp-sessions.json", clock);
        std::filesystem::create_directories(project());
    }
    ~ConnectorFixture() override {
        if (connector) testsupport::runAwaitable(io, connector->shutdown());
        for (const auto& process : agent.processes) process->end(0, std::nullopt);
        testsupport::settle(io);
    }

    std::string project() const { return (folder / "proj").string(); }

    AcpConnector::Options options() {
        AcpConnector::Options o;
        o.spec = AcpAgentSpec{
            "agent", "Agent", "/usr/bin/true", {"acp"}, {{"AGENT_MODE", "test"}}, AcpAgentSpec::Origin::manifest, true};
        o.store = std::make_shared<TaskStoreConnectorStore>(store);
        o.launcher = agent.launcher();
        o.archive = archive;
        o.directoryProbe = std::make_shared<DirectoryProbe>(
            2.0, [](const std::string&) { return std::optional<DirectoryProbe::Access>(DirectoryProbe::Access::readable); },
            [](const std::string&) { return FailureDiagnosis::Folder(FailureDiagnosis::FolderCase::other); }, clock);
        o.clientVersion = "1.0.0";
        o.clock = &clock;
        o.homeDirectory = home.str();
        o.baseEnvironment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.str()}};
        o.onHealth = [this](std::string, ConnectorInfo::Status status, std::optional<std::string> message, bool startup) {
            health.push_back({status, message.value_or(""), startup});
            return done();
        };
        o.onTasksChanged = [this] {
            ++tasksChanged;
            return done();
        };
        return o;
    }
    static asio::awaitable<void> done() { co_return; }
    std::shared_ptr<AcpConnector> make(AcpConnector::Options o) {
        connector = AcpConnector::make(io.get_executor(), std::move(o));
        return connector;
    }
    std::shared_ptr<AcpConnector> make() { return make(options()); }

    // A hub over this fixture's store and registry (emptied first) whose connectors are made from
    // options(), changed by `adjust`; every refresh of the host's view counts in `refreshes`.
    std::shared_ptr<AcpHub> makeHub(std::function<void(AcpConnector::Options&)> adjust, int* refreshes) {
        registry->setAcpEntries({});
        AcpHub::Options o;
        o.executor = io.get_executor();
        o.store = std::make_shared<TaskStoreConnectorStore>(store);
        o.registry = registry;
        o.clock = &clock;
        o.refreshHost = [refreshes] {
            ++*refreshes;
            return done();
        };
        o.makeConnector = [this, adjust](const AcpAgentSpec& spec, AcpConnector::HealthSink onHealth,
                                         AcpConnector::TasksChanged onTasksChanged) {
            auto made = options();
            made.spec = spec;
            made.onHealth = std::move(onHealth);
            made.onTasksChanged = std::move(onTasksChanged);
            adjust(made);
            return AcpConnector::make(io.get_executor(), std::move(made));
        };
        return AcpHub::make(std::move(o));
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return testsupport::runAwaitable(io, std::move(work));
    }
    // The message of the error `work` fails with.
    template <class T>
    std::string failure(asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
    void settle() { testsupport::settle(io); }
    bool until(const std::function<bool()>& done) { return testsupport::runUntil(io, done); }

    std::optional<TaskRecord> task(const std::string& id) const { return store->task(id); }

    struct Health {
        ConnectorInfo::Status status;
        std::string message;
        bool startup;
    };

    testsupport::TempFolder folder{"wendro-acp"};
    testsupport::TempFolder home{"wendro-acp-home"};
    asio::io_context io;
    ManualClock clock;
    std::shared_ptr<ConnectorRegistry> registry;
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<AcpSessionArchive> archive;
    FakeAgent agent;
    std::shared_ptr<AcpConnector> connector;
    std::vector<Health> health;
    int tasksChanged = 0;
};

}  // namespace wendro::acptest
