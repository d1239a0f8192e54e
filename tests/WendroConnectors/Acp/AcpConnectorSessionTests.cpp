// The connector's listing of sessions (the agent's list, the archive, the cache), forgetting
// sessions the agent no longer lists, and reopening earlier sessions by load or resume.
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AgentSessionDatabase.hpp"
#include "WendroConnectors/Acp/AcpTestSupport.hpp"

#include <fstream>

using namespace wendro;
using namespace wendro::acptest;
using namespace std::chrono_literals;

namespace {

class AcpConnectorSessionTest : public ConnectorFixture {
protected:
    std::string at(std::chrono::system_clock::duration ago) const { return ProtocolJSON::timestamp(clock.now() - ago); }
    TaskRecord record(const std::string& sessionId, TaskStatus status, std::chrono::system_clock::duration ago) const {
        TaskRecord r;
        r.id = "acp:agent:" + sessionId;
        r.source = TaskSource::acp;
        r.connectorId = "agent";
        r.title = "archived " + sessionId;
        r.projectPath = project();
        r.projectName = "proj";
        r.status = status;
        r.origin = TaskOrigin::watch;
        r.startedAt = at(ago);
        r.updatedAt = at(ago);
        if (status == TaskStatus::waitingApproval)
            r.pendingRequest = PendingRequest{"c", PendingRequest::Kind::command, "s", {}, {}, {}};
        return r;
    }
    // The agent lists these sessions, in one page.
    void lists(std::vector<std::string> entries) {
        list = std::move(entries);
        agent.answer = [this, base = agent.answer](const std::string& method,
                                                   const JSONValue& params) -> std::optional<JSONValue> {
            if (method != "session/list") return base(method, params);
            std::string text = R"({"sessions":[)";
            for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
            return JSONValue::parse(text + "]}");
        };
    }
    std::map<std::string, TaskRecord> byId(const std::vector<TaskRecord>& tasks) const {
        std::map<std::string, TaskRecord> out;
        for (const auto& t : tasks) out[t.id] = t;
        return out;
    }
    std::vector<std::string> list;
};

}  // namespace

TEST_F(AcpConnectorSessionTest, TheTaskListJoinsTheAgentsListTheArchiveAndTheCache) {
    archive->upsertRecord("agent", record("running", TaskStatus::waitingApproval, 2h));
    archive->upsertRecord("agent", record("stale", TaskStatus::running, 30h));
    archive->upsertRecord("agent", record("listed", TaskStatus::completed, 3h));
    lists({R"({"sessionId":"listed","cwd":")" + project() + R"(","title":"Listed\nsession","updatedAt":")" + at(1h) + R"("})",
           R"({"sessionId":"new","cwd":"/p/app","updatedAt":")" + at(25h) + R"("})", R"({"sessionId":"untimed","cwd":""})",
           R"({"sessionId":"ancient","cwd":"/p","updatedAt":")" + at(8 * 24h) + R"("})"});
    make();
    EXPECT_FALSE(connector->isSessionListSettled());
    run(connector->refreshSessionList());
    EXPECT_TRUE(connector->isSessionListSettled());
    EXPECT_EQ(tasksChanged, 1);
    auto tasks = byId(run(connector->listTasks()));
    ASSERT_EQ(tasks.size(), 5u);  // "ancient" is left out
    EXPECT_EQ(tasks["acp:agent:running"].status, TaskStatus::interrupted);
    EXPECT_FALSE(tasks["acp:agent:running"].pendingRequest);
    EXPECT_EQ(tasks["acp:agent:stale"].status, TaskStatus::idle);
    EXPECT_EQ(tasks["acp:agent:listed"].title, "Listed session");  // the archive's record, newer from the list
    EXPECT_EQ(tasks["acp:agent:listed"].updatedAt, at(1h));
    EXPECT_EQ(tasks["acp:agent:listed"].origin, TaskOrigin::watch);
    EXPECT_EQ(tasks["acp:agent:new"].status, TaskStatus::idle);
    EXPECT_EQ(tasks["acp:agent:new"].title, "app");
    EXPECT_EQ(tasks["acp:agent:new"].origin, TaskOrigin::desktop);
    EXPECT_TRUE(tasks["acp:agent:new"].controllable);  // the agent can load sessions
    EXPECT_EQ(tasks["acp:agent:untimed"].title, "untimed");
    EXPECT_EQ(tasks["acp:agent:untimed"].status, TaskStatus::idle);

    // A session the agent listed before and no longer lists is forgotten, unless it is held.
    const std::string held = run(connector->startTask(project(), "keep me", {})).taskId;
    lists({R"({"sessionId":"new","cwd":"/p/app"})"});
    run(connector->refreshSessionList());
    tasks = byId(run(connector->listTasks()));
    EXPECT_FALSE(tasks.count("acp:agent:listed"));
    EXPECT_TRUE(tasks.count("acp:agent:running"));  // never seen in the agent's list
    EXPECT_TRUE(tasks.count(held));                 // its turn runs
    std::set<std::string> archived;
    for (const auto& r : archive->records("agent")) archived.insert(r.id);
    EXPECT_FALSE(archived.count("acp:agent:listed"));
    EXPECT_TRUE(archived.count("acp:agent:running"));
}

TEST_F(AcpConnectorSessionTest, EarlierSessionsAreResumedOrLoadedOnceForEveryoneWaiting) {
    TaskRecord old = record("old", TaskStatus::completed, 1h);
    old.worktreePath = (folder / "tree").string();
    store->upsert(old);
    agent.initializeResult = JSONValue::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"resume":{}}}})");
    make();
    try {
        run(connector->messages(old.id, 40));
        ADD_FAILURE();
    } catch (const AcpConnectorError& error) {
        EXPECT_EQ(error.reason, AcpConnectorError::Reason::transcriptUnavailable);
        EXPECT_EQ(error.message, "Agent 不支持读取之前的会话");
    }
    run(connector->followUp(old.id, "go on", {}));
    ASSERT_TRUE(until([&] { return agent.count("session/prompt") == 1; }));
    EXPECT_EQ(agent.count("session/load"), 0u);
    EXPECT_EQ(*agent.lastParams("session/resume")["cwd"], JSONValue(old.worktreePath.value()));
    EXPECT_TRUE(connector->isSessionLive(old.id));
    EXPECT_FALSE(connector->cachedMessages(old.id, 40));  // resumed: what is cached is not the whole history
    agent.endTurn("old");
    ASSERT_TRUE(until([&] { return task(old.id)->status == TaskStatus::completed; }));

    // An agent that can neither load nor resume.
    connector->updateSpec(AcpAgentSpec{"agent", "Agent", "/usr/bin/true", {"other"}, {}, AcpAgentSpec::Origin::manifest, true});
    agent.initializeResult = JSONValue::parse(R"({"protocolVersion":1})");
    EXPECT_EQ(failure(connector->followUp(old.id, "go on", {})), "Agent 不支持续聊或读取之前的会话");

    // Loads: a transcript read and a follow-up share one "session/load".
    connector->updateSpec(AcpAgentSpec{"agent", "Agent", "/usr/bin/true", {"third"}, {}, AcpAgentSpec::Origin::manifest, true});
    agent.initializeResult = JSONValue::parse(
        R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}})");
    agent.answer = [this, base = agent.answer](const std::string& method, const JSONValue& params) -> std::optional<JSONValue> {
        if (method == "session/load") {
            agent.update("old", R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"first words"}})");
            return std::nullopt;  // held
        }
        return base(method, params);
    };
    run(connector->refreshSessionList());  // starts the agent: now it is known to load sessions
    std::optional<TranscriptWindow::Result> window;
    std::optional<ConnectorOutcome> followed;
    asio::co_spawn(io, connector->messages(old.id, 40),
                   [&window](std::exception_ptr, TranscriptWindow::Result r) { window = r; });
    ASSERT_TRUE(until([&] { return agent.heldId("session/load").has_value(); }));
    asio::co_spawn(io, connector->followUp(old.id, "more", {}),
                   [&followed](std::exception_ptr, ConnectorOutcome o) { followed = o; });
    settle();
    EXPECT_EQ(failure(connector->followUp(old.id, "again", {})), "这个会话正在运行，等它这一轮结束再续聊");
    agent.respond(*agent.heldId("session/load"), JSONValue::object({}));
    ASSERT_TRUE(until([&] { return window && followed; }));
    EXPECT_EQ(agent.count("session/load"), 1u);
    EXPECT_EQ(agent.count("session/resume"), 1u);  // only the first process resumed
    ASSERT_FALSE(window->entries.empty());
    EXPECT_EQ(window->entries.front().message.text, "first words");
    ASSERT_TRUE(until([&] { return agent.heldId("session/prompt").has_value(); }));
    agent.endTurn("old");
    ASSERT_TRUE(until([&] { return task(old.id)->status == TaskStatus::completed; }));
    EXPECT_TRUE(connector->cachedMessages(old.id, 40).has_value());

    // A load answered after its process was replaced commits nothing.
    run(connector->stopProcess());
    connector->updateSpec(
        AcpAgentSpec{"agent", "Agent", "/usr/bin/true", {"fourth"}, {}, AcpAgentSpec::Origin::manifest, true});
    std::optional<std::string> error;
    asio::co_spawn(io, connector->followUp(old.id, "late", {}),
                   [&error](std::exception_ptr e, ConnectorOutcome) { error = e ? acpDescribeError(e) : "none"; });
    ASSERT_TRUE(until([&] { return agent.heldId("session/load").has_value() && agent.count("session/load") == 2; }));
    const auto loadingProcess = agent.process();
    connector->updateSpec(AcpAgentSpec{"agent", "Agent", "/usr/bin/true", {"fifth"}, {}, AcpAgentSpec::Origin::manifest, true});
    EXPECT_TRUE(loadingProcess->exited());
    ASSERT_TRUE(until([&] { return error.has_value(); }));
    EXPECT_TRUE(*error == "agent 进程已重启，请重试" || error->starts_with("agent 进程退出了")) << *error;
}

namespace {

// The agent's own database as a scan finds it: the sessions the test puts in.
class ListedDatabase final : public AgentSessionDatabase {
public:
    explicit ListedDatabase(std::string path) : path_(std::move(path)) { std::ofstream(path_) << ""; }
    const std::string& databasePath() const override { return path_; }
    bool databaseExists() const override { return true; }
    ConnectorKind kind() const override { return ConnectorKind::acp; }
    asio::awaitable<Listing> recentSessionsAsync(std::chrono::system_clock::time_point) const override { co_return listing; }
    asio::awaitable<Transcript> transcript(std::string, std::int64_t) override { co_return Transcript{}; }
    Listing listing;

private:
    std::string path_;
};

}  // namespace

// The agent writes a phone task's session into its database before it answers "session/new": a
// scan in between must not show the phone its own task as one begun at the computer.
TEST_F(AcpConnectorSessionTest, APhoneStartsSessionIsNeverListedAsTheComputersWhileItStarts) {
    auto database = std::make_shared<ListedDatabase>((folder / "agent.db").string());
    auto o = options();
    o.sessionDatabase = database;
    make(std::move(o));
    agent.answer = [base = agent.answer](const std::string& method, const JSONValue& params) -> std::optional<JSONValue> {
        if (method == "session/new") return std::nullopt;  // held
        return base(method, params);
    };
    auto desk = [&](const std::string& sessionId) {
        TaskRecord r = record(sessionId, TaskStatus::idle, 0s);
        r.origin = TaskOrigin::desktop;
        r.title = "New session";
        return r;
    };
    std::vector<Event> seen;
    auto sync = [&] {
        for (auto& event : store->syncAcp(run(connector->listTasks()), {}, {"agent"})) seen.push_back(std::move(event));
    };

    std::optional<ConnectorOutcome> started;
    asio::co_spawn(io, connector->startTask(project(), "say hi", {}),
                   [&](std::exception_ptr, ConnectorOutcome outcome) { started = outcome; });
    ASSERT_TRUE(until([&] { return agent.heldId("session/new").has_value(); }));
    database->listing.tasks = {desk("s1"), desk("desk")};  // s1 is the phone's, not answered yet
    run(connector->scanSessionDatabase());
    sync();
    EXPECT_FALSE(task("acp:agent:s1"));
    const int changes = tasksChanged;
    agent.respond(*agent.heldId("session/new"), JSONValue::object({{"sessionId", "s1"}}));
    ASSERT_TRUE(until([&] { return started.has_value(); }));
    EXPECT_GT(tasksChanged, changes);  // the host lists again
    sync();

    ASSERT_TRUE(task("acp:agent:s1"));
    EXPECT_EQ(task("acp:agent:s1")->origin, TaskOrigin::watch);
    // The computer's session held back meanwhile is listed once the start is over.
    ASSERT_TRUE(task("acp:agent:desk"));
    EXPECT_EQ(task("acp:agent:desk")->origin, TaskOrigin::desktop);
    for (const auto& event : seen) {
        if (const auto* updated = std::get_if<TaskRecord>(&event.content); updated && updated->id == "acp:agent:s1") {
            EXPECT_EQ(updated->origin, TaskOrigin::watch);
        }
    }
}
