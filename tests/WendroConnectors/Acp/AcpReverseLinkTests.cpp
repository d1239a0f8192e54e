// Agents that connect back over the reverse socket: a scripted agent speaking JSON lines on a real
// Unix socket to the server, the hub and the agent's connector, the way an agent running
// on its own would.
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectors/Acp/AcpTestSupport.hpp"

#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wendro;
using namespace wendro::acptest;

namespace {

// The agent's end of one connection: lines out, lines in (read without blocking, so the test's
// io_context keeps running while it waits).
class AgentSocket {
public:
    explicit AgentSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~AgentSocket() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const JSONValue& message) {
        std::string line = message.serialized() + "\n";
        ASSERT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    }
    void notify(const std::string& method, const std::string& params) {
        send(JSONValue::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", JSONValue::parse(params)}}));
    }
    void request(std::int64_t id, const std::string& method, const std::string& params) {
        send(JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", JSONValue::parse(params)}}));
    }
    void respond(const JSONValue& id, const std::string& result) {
        send(JSONValue::object({{"jsonrpc", "2.0"}, {"id", id}, {"result", JSONValue::parse(result)}}));
    }
    // Reads what has arrived; true once the host closed its end.
    bool poll() {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) closed_ = true;
            break;
        }
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            received.push_back(JSONValue::parse(pending_.substr(0, end)));
            pending_.erase(0, end + 1);
        }
        return closed_;
    }
    // The first message received with that method (a request or notification of the host), or
    // the answer with that id.
    std::optional<JSONValue> find(const std::string& method) {
        poll();
        for (const auto& m : received)
            if (const JSONValue* name = m["method"]; name && *name->stringValue() == method) return m;
        return std::nullopt;
    }
    std::optional<JSONValue> answer(std::int64_t id) {
        poll();
        for (const auto& m : received)
            if (const JSONValue* key = m["id"]; key && !m["method"] && key->intValue() == id) return m;
        return std::nullopt;
    }
    std::vector<JSONValue> received;

private:
    int fd_ = -1;
    std::string pending_;
    bool closed_ = false;
};

std::string helloParams(std::int64_t pid, bool newSession = true) {
    return R"({"id":"rev","version":1,"pid":)" + std::to_string(pid) +
           R"(,"capabilities":{"prompt":true,"cancel":true,"newSession":)" + (newSession ? "true" : "false") + "}}";
}

class AcpReverseLinkTest : public ConnectorFixture {
protected:
    AcpReverseLinkTest() {
        hub = makeHub([](AcpConnector::Options& o) { o.registry = std::make_shared<TaskContextRegistry>(); }, &rowChanges);
        run(hub->reconcile({AcpAgentSpec{"rev", "Rev", std::nullopt, {}, {}, AcpAgentSpec::Origin::manifest, true}}));
        server = AcpReverseServer::make(io.get_executor(), socketPath(), hub, AcpReverseServer::defaultHelloTimeout, clock);
        server->start();
        settle();
    }
    ~AcpReverseLinkTest() override {
        run(server->stop());
        run(hub->shutdown());
        settle();
    }
    std::string socketPath() const { return (home / ".wendro/run/acp.sock").string(); }

    // Connects and says hello; the accepted reply.
    std::unique_ptr<AgentSocket> connect(std::int64_t pid) {
        auto socket = std::make_unique<AgentSocket>(socketPath());
        socket->request(100, "_wendro/hello", helloParams(pid));
        EXPECT_TRUE(until([&] { return socket->answer(100).has_value(); }));
        return socket;
    }

    std::shared_ptr<AcpHub> hub;
    std::shared_ptr<AcpReverseServer> server;
    int rowChanges = 0;
};

}  // namespace

TEST_F(AcpReverseLinkTest, ALinkClaimsSessionsReportsTurnsAndAsksForPermission) {
    ASSERT_EQ(registry->acpIds(), (std::vector<std::string>{"rev"}));
    EXPECT_EQ(failure(hub->checkCanStartTask("rev")), "这个 Agent 只能在电脑上发起任务");
    struct stat st {};
    ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Notifications before the hello wait for it.
    auto link = std::make_unique<AgentSocket>(socketPath());
    link->notify("_wendro/session", R"({"sessionId":"r1","cwd":")" + project() + R"(","title":"Desk\nwork"})");
    link->request(100, "_wendro/hello", helloParams(::getpid()));
    ASSERT_TRUE(until([&] { return link->answer(100).has_value(); }));
    EXPECT_EQ((*link->answer(100))["result"]->serialized(), R"({"accepted":true})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1").has_value(); }));
    EXPECT_EQ(task("acp:rev:r1")->title, "Desk work");
    EXPECT_EQ(task("acp:rev:r1")->origin, TaskOrigin::desktop);
    EXPECT_TRUE(task("acp:rev:r1")->controllable);
    EXPECT_TRUE(store->hasLiveOwner("acp:rev:r1"));
    run(hub->checkCanStartTask("rev"));  // the link offers new sessions

    link->notify("_wendro/turn", R"({"sessionId":"r1","state":"started"})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1")->status == TaskStatus::running; }));
    link->notify(
        "session/update",
        R"({"sessionId":"r1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"from the desk"}}})");
    link->request(
        7, "session/request_permission",
        R"({"sessionId":"r1","toolCall":{"toolCallId":"t1","title":"Run tests","kind":"execute"},"options":[{"kind":"allow_once","name":"Yes","optionId":"yes"},{"kind":"reject_once","name":"No","optionId":"no"}]})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1")->status == TaskStatus::waitingApproval; }));
    EXPECT_EQ(run(hub->answerApproval("acp:rev:r1", "t1", ApprovalDecision::allow)),
              (ConnectorOutcome{"acp:rev:r1", true, true}));
    ASSERT_TRUE(until([&] { return link->answer(7).has_value(); }));
    EXPECT_EQ((*link->answer(7))["result"]->serialized(), R"({"outcome":{"optionId":"yes","outcome":"selected"}})");

    // A request answered at the computer: the link says so, the agent gets no answer from the phone.
    link->request(
        8, "session/request_permission",
        R"({"sessionId":"r1","toolCall":{"toolCallId":"t2","title":"Delete","kind":"delete"},"options":[{"kind":"allow_once","name":"Yes","optionId":"yes"}]})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1")->pendingRequest.has_value(); }));
    link->notify("_wendro/permission_resolved", R"({"sessionId":"r1","toolCallId":"t2"})");
    ASSERT_TRUE(until([&] { return link->answer(8).has_value(); }));
    EXPECT_EQ(*(*link->answer(8))["error"]->valueAtPath({"code"}), JSONValue(-32001));
    EXPECT_EQ(failure(hub->answerApproval("acp:rev:r1", "t2", ApprovalDecision::allow)), "这个请求已在电脑上处理");

    link->notify("_wendro/turn", R"({"sessionId":"r1","state":"ended","stopReason":"end_turn"})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1")->status == TaskStatus::completed; }));
    EXPECT_EQ(task("acp:rev:r1")->lastMessage, "from the desk");

    // The phone's prompt goes through the link.
    EXPECT_EQ(run(hub->followUp("acp:rev:r1", "and now?", {})), (ConnectorOutcome{"acp:rev:r1", true, true}));
    ASSERT_TRUE(until([&] { return link->find("session/prompt").has_value(); }));
    const JSONValue prompt = *link->find("session/prompt");
    EXPECT_EQ((*prompt["params"]).serialized(), R"({"prompt":[{"text":"and now?","type":"text"}],"sessionId":"r1"})");
    EXPECT_EQ(failure(hub->followUp("acp:rev:r1", "more", {})), "这个会话正在运行，等它这一轮结束再续聊");
    run(hub->interrupt("acp:rev:r1"));
    ASSERT_TRUE(until([&] { return link->find("session/cancel").has_value(); }));
    link->respond(*prompt["id"], R"({"stopReason":"cancelled"})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1")->status == TaskStatus::interrupted; }));

    // A phone task started on the link.
    std::optional<ConnectorOutcome> started;
    asio::co_spawn(io, hub->startTaskForAgent("rev", project(), "new work", {}),
                   [&started](std::exception_ptr, ConnectorOutcome o) { started = o; });
    ASSERT_TRUE(until([&] { return link->find("session/new").has_value(); }));
    link->respond(*(*link->find("session/new"))["id"], R"({"sessionId":"r2"})");
    ASSERT_TRUE(until([&] { return started.has_value(); }));
    EXPECT_EQ(started->taskId, "acp:rev:r2");
    EXPECT_EQ(task("acp:rev:r2")->origin, TaskOrigin::watch);
    EXPECT_EQ(task("acp:rev:r2")->status, TaskStatus::running);
    ASSERT_TRUE(until([&] {
        link->poll();
        return std::count_if(link->received.begin(), link->received.end(), [](const JSONValue& m) {
                   return m["method"] && *m["method"]->stringValue() == "session/prompt";
               }) == 2;
    }));

    // The link goes away: its sessions are released, the phone task of it ends interrupted.
    link->close();
    ASSERT_TRUE(until([&] { return task("acp:rev:r2")->status == TaskStatus::interrupted; }));
    EXPECT_FALSE(task("acp:rev:r1")->controllable);
    EXPECT_FALSE(store->hasLiveOwner("acp:rev:r1"));
    EXPECT_EQ(failure(hub->checkCanStartTask("rev")), "这个 Agent 只能在电脑上发起任务");
    EXPECT_EQ(failure(hub->followUp("acp:rev:r1", "x", {})), "Rev 没有配置启动命令，只能在电脑上继续这个会话");
}

TEST_F(AcpReverseLinkTest, AHelloWithAnotherPidOrIdIsRefusedAndTheConnectionClosed) {
    auto impostor = std::make_unique<AgentSocket>(socketPath());
    impostor->notify("_wendro/session", R"({"sessionId":"x","cwd":"/tmp"})");
    impostor->request(1, "_wendro/hello", helloParams(::getpid() + 1000));
    ASSERT_TRUE(until([&] { return impostor->poll(); }));  // closed after the reply
    auto reply = impostor->answer(1);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*(*reply)["result"]->valueAtPath({"accepted"}), JSONValue(false));
    EXPECT_FALSE(task("acp:rev:x").has_value());

    auto stranger = std::make_unique<AgentSocket>(socketPath());
    stranger->request(2, "_wendro/hello", R"({"id":"other","version":1})");
    ASSERT_TRUE(until([&] { return stranger->poll(); }));
    EXPECT_EQ(*(*stranger->answer(2))["result"]->valueAtPath({"reason"}),
              JSONValue("Wendro 没有发现 id 为 other 的 agent（清单放进 ~/.wendro/agents/ 了吗？）"));

    auto malformed = std::make_unique<AgentSocket>(socketPath());
    malformed->request(3, "session/request_permission", R"({})");
    ASSERT_TRUE(until([&] { return malformed->answer(3).has_value(); }));
    EXPECT_EQ(*(*malformed->answer(3))["error"]->valueAtPath({"message"}), JSONValue("请先发 _wendro/hello"));
    malformed->request(4, "_wendro/hello", R"({"id":"rev"})");
    ASSERT_TRUE(until([&] { return malformed->poll(); }));
    EXPECT_EQ(*(*malformed->answer(4))["error"]->valueAtPath({"code"}), JSONValue(-32602));

    // Without pid the hello is taken on the agent's word, as before.
    auto link = std::make_unique<AgentSocket>(socketPath());
    link->request(5, "_wendro/hello", R"({"id":"rev","version":1,"capabilities":{"prompt":true}})");
    ASSERT_TRUE(until([&] { return link->answer(5).has_value(); }));
    EXPECT_EQ((*link->answer(5))["result"]->serialized(), R"({"accepted":true})");
    link->request(6, "_wendro/hello", helloParams(::getpid()));
    ASSERT_TRUE(until([&] { return link->answer(6).has_value(); }));
    EXPECT_EQ(*(*link->answer(6))["result"]->valueAtPath({"reason"}), JSONValue("这条连接已经握过手了"));
    EXPECT_FALSE(link->poll());  // an accepted link stays open
}

// A turn the phone stopped on a link ends interrupted whatever stop reason the agent then gives:
// a turn at the computer whose end the link reports, and a phone prompt through the link.
TEST_F(AcpReverseLinkTest, ATurnThePhoneStoppedEndsInterruptedWhateverTheAgentSays) {
    auto link = connect(::getpid());
    link->notify("_wendro/session", R"({"sessionId":"r1","cwd":")" + project() + R"("})");
    ASSERT_TRUE(until([&] { return task("acp:rev:r1").has_value(); }));
    const auto ended = [&] { return until([&] { return task("acp:rev:r1")->status != TaskStatus::running; }); };
    for (const bool stop : {true, false}) {
        link->notify("_wendro/turn", R"({"sessionId":"r1","state":"started"})");
        ASSERT_TRUE(until([&] { return task("acp:rev:r1")->status == TaskStatus::running; }));
        if (stop) run(hub->interrupt("acp:rev:r1"));
        link->notify("_wendro/turn", R"({"sessionId":"r1","state":"ended","stopReason":"end_turn"})");
        ASSERT_TRUE(ended());
        EXPECT_EQ(task("acp:rev:r1")->status, stop ? TaskStatus::interrupted : TaskStatus::completed);
    }

    run(hub->followUp("acp:rev:r1", "and now?", {}));
    ASSERT_TRUE(until([&] { return link->find("session/prompt").has_value(); }));
    run(hub->interrupt("acp:rev:r1"));
    link->respond(*(*link->find("session/prompt"))["id"], R"({"stopReason":"end_turn"})");
    ASSERT_TRUE(ended());
    EXPECT_EQ(task("acp:rev:r1")->status, TaskStatus::interrupted);
}

TEST_F(AcpReverseLinkTest, ALinkCannotTakeOverAPhoneTaskItDidNotStart) {
    auto first = connect(::getpid());
    std::optional<ConnectorOutcome> started;
    asio::co_spawn(io, hub->startTaskForAgent("rev", project(), "phone work", {}),
                   [&started](std::exception_ptr, ConnectorOutcome o) { started = o; });
    ASSERT_TRUE(until([&] { return first->find("session/new").has_value(); }));
    // The agent announces the session it is making before it answers: that is its own.
    first->notify("_wendro/session", R"({"sessionId":"p1","cwd":")" + project() + R"("})");
    first->respond(*(*first->find("session/new"))["id"], R"({"sessionId":"p1"})");
    ASSERT_TRUE(until([&] { return started.has_value(); }));
    EXPECT_EQ(task("acp:rev:p1")->origin, TaskOrigin::watch);
    first->notify("_wendro/session", R"({"sessionId":"p1","cwd":")" + project() + R"(","title":"renamed"})");
    ASSERT_TRUE(until([&] { return task("acp:rev:p1")->title == "renamed"; }));

    // Another link (another process of the same user) claims the phone task: refused.
    auto second = connect(::getpid());
    first->close();
    ASSERT_TRUE(until([&] { return task("acp:rev:p1")->status == TaskStatus::interrupted; }));
    second->notify("_wendro/session", R"({"sessionId":"p1","cwd":")" + project() + R"(","title":"stolen"})");
    second->request(
        9, "session/request_permission",
        R"({"sessionId":"p1","toolCall":{"toolCallId":"t9","kind":"execute"},"options":[{"kind":"allow_once","name":"Yes","optionId":"yes"}]})");
    ASSERT_TRUE(until([&] { return second->answer(9).has_value(); }));
    EXPECT_EQ(*(*second->answer(9))["error"]->valueAtPath({"code"}), JSONValue(-32001));
    EXPECT_EQ(task("acp:rev:p1")->title, "renamed");
    EXPECT_FALSE(task("acp:rev:p1")->pendingRequest);
}
