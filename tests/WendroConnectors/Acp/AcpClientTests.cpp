// The ACP client's requests and readings, against a scripted agent and the SDK's example agent.
#include "WendroConnectorKit/AgentClientProtocol/AcpClient.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <functional>

using namespace wendro;
using testsupport::runAwaitable;
namespace asio = boost::asio;

namespace {

// An agent that answers each request with `answer(method, params)`: a result, or a JSON-RPC
// error when it throws one. It records every line the client sent.
class ScriptedAgent {
public:
    using Answer = std::function<JSONValue(const std::string& method, const JSONValue& params)>;

    ScriptedAgent(asio::io_context& io, Answer answer) : io_(io), answer_(std::move(answer)) {
        peer_ = JSONRPCPeer::create(io.get_executor(), [this](std::string line) { onLine(std::move(line)); });
    }
    std::shared_ptr<JSONRPCPeer> peer() const { return peer_; }
    const std::vector<JSONValue>& sent() const { return sent_; }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& m : sent_) out.push_back(*m["method"]->stringValue());
        return out;
    }

private:
    void onLine(std::string line) {
        JSONValue message = JSONValue::parse(line);
        sent_.push_back(message);
        const JSONValue* id = message["id"];
        if (!id) return;
        std::string reply;
        try {
            JSONValue result = answer_(*message["method"]->stringValue(), *message["params"]);
            reply = JSONValue::object({{"jsonrpc", "2.0"}, {"id", *id}, {"result", result}}).serialized();
        } catch (const JSONRPCError& error) {
            reply = JSONValue::object({{"jsonrpc", "2.0"}, {"id", *id}, {"error", error.toJSON()}}).serialized();
        }
        asio::co_spawn(io_, feed(peer_, reply + "\n"), asio::detached);
    }
    static asio::awaitable<void> feed(std::shared_ptr<JSONRPCPeer> peer, std::string bytes) { co_await peer->receive(bytes); }

    asio::io_context& io_;
    Answer answer_;
    std::shared_ptr<JSONRPCPeer> peer_;
    std::vector<JSONValue> sent_;
};

template <class T>
std::string failureOf(asio::io_context& io, asio::awaitable<T> work) {
    try {
        runAwaitable(io, std::move(work));
    } catch (const ConnectorError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no failure";
}

}  // namespace

TEST(AcpClientTest, InitializeSendsTheHostsOfferAndChecksTheVersion) {
    asio::io_context io;
    JSONValue answer = JSONValue::parse(R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})");
    ScriptedAgent agent(io, [&](const std::string&, const JSONValue&) { return answer; });
    AcpClient client(agent.peer());
    auto capabilities = runAwaitable(io, client.initialize("1.0.5", 10));
    EXPECT_TRUE(capabilities.loadSession);
    EXPECT_EQ(
        agent.sent().at(0).serialized(),
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"wendro","version":"1.0.5"},"protocolVersion":1}})");

    answer = JSONValue::parse(R"({"protocolVersion":2})");
    EXPECT_EQ(failureOf(io, client.initialize("v", 10)), "不支持的 ACP 版本：2");
    answer = JSONValue::parse(R"({})");
    EXPECT_EQ(failureOf(io, client.initialize("v", 10)), "不支持的 ACP 版本：0");
}

TEST(AcpClientTest, SessionsPromptsAndTheirAnswers) {
    asio::io_context io;
    JSONValue next;
    ScriptedAgent agent(io, [&](const std::string& method, const JSONValue&) {
        if (method == "session/load") throw JSONRPCError(-32603, "nope");
        return next;
    });
    AcpClient client(agent.peer());

    next = JSONValue::parse(R"({"sessionId":"s1"})");
    EXPECT_EQ(runAwaitable(io, client.newSession("/p", {AcpMcpServer{"wendro", "/w", {"mcp"}, {}}})), "s1");
    EXPECT_EQ(agent.sent().back()["params"]->serialized(),
              R"({"cwd":"/p","mcpServers":[{"args":["mcp"],"command":"/w","env":[],"name":"wendro"}]})");
    for (const char* bad : {R"({"sessionId":""})", R"({})", R"({"sessionId":5})"}) {
        next = JSONValue::parse(bad);
        EXPECT_EQ(failureOf(io, client.newSession("/p", {})), "agent 没有返回会话 id") << bad;
    }
    EXPECT_EQ(agent.sent().back()["params"]->serialized(), R"({"cwd":"/p","mcpServers":[]})");

    const std::size_t before = agent.sent().size();
    EXPECT_EQ(failureOf(io, client.prompt("s1", "", {})), "消息不能为空");
    EXPECT_EQ(agent.sent().size(), before);

    next = JSONValue::parse(R"({"stopReason":"max_tokens"})");
    EXPECT_EQ(runAwaitable(io, client.prompt("s1", "", {AcpImage{"AAAA", "image/png"}})), AcpStopReason::maxTokens);
    EXPECT_EQ(agent.sent().back()["params"]->serialized(),
              R"({"prompt":[{"data":"AAAA","mimeType":"image/png","type":"image"}],"sessionId":"s1"})");
    for (const char* other : {R"({})", R"({"stopReason":"END_TURN"})", R"({"stopReason":1})"}) {
        next = JSONValue::parse(other);
        EXPECT_EQ(runAwaitable(io, client.prompt("s1", " hi ", {})), AcpStopReason::endTurn) << other;
    }
    EXPECT_EQ(agent.sent().back()["params"]->serialized(), R"({"prompt":[{"text":" hi ","type":"text"}],"sessionId":"s1"})");

    next = JSONValue::parse(R"({"whatever":1})");
    runAwaitable(io, client.resumeSession("s1", "/p", {}));
    EXPECT_EQ(agent.sent().back()["params"]->serialized(), R"({"cwd":"/p","mcpServers":[],"sessionId":"s1"})");
    try {
        runAwaitable(io, client.loadSession("s1", "/p", {}));
        ADD_FAILURE() << "the agent's error should pass through";
    } catch (const JSONRPCError& error) {
        EXPECT_EQ(error.code, -32603);
        EXPECT_EQ(error.message, "nope");
    }
    client.cancel("s1");
    EXPECT_EQ(agent.sent().back().serialized(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
}

TEST(AcpClientTest, SessionListsArePagedUpToTheLimit) {
    asio::io_context io;
    bool endless = true;
    ScriptedAgent agent(io, [&](const std::string&, const JSONValue& params) {
        const JSONValue* cursor = params["cursor"];
        int page = cursor ? std::stoi(*cursor->stringValue()) : 0;
        JSONValue::Array sessions{JSONValue::parse(R"({"sessionId":"s)" + std::to_string(page) + R"(","cwd":""})"),
                                  JSONValue::parse(R"({"sessionId":"","cwd":"/x"})"), JSONValue::parse(R"({"sessionId":"y"})"),
                                  JSONValue(3)};
        JSONValue::Object answer{{"sessions", JSONValue(std::move(sessions))}};
        answer.emplace("nextCursor", endless ? JSONValue(std::to_string(page + 1)) : JSONValue(""));
        return JSONValue(std::move(answer));
    });
    AcpClient client(agent.peer());
    auto list = runAwaitable(io, client.listSessions(5));
    EXPECT_FALSE(list.complete);
    ASSERT_EQ(list.sessions.size(), 5u);
    EXPECT_EQ(list.sessions[4].sessionId, "s4");
    EXPECT_EQ(agent.sent().size(), 5u);
    EXPECT_EQ(agent.sent()[0]["params"]->serialized(), "{}");
    EXPECT_EQ(agent.sent()[1]["params"]->serialized(), R"({"cursor":"1"})");

    endless = false;
    auto single = runAwaitable(io, client.listSessions(5));
    EXPECT_TRUE(single.complete);
    EXPECT_EQ(single.sessions.size(), 1u);
    EXPECT_EQ(agent.sent().size(), 6u);

    auto none = runAwaitable(io, client.listSessions(0));
    EXPECT_FALSE(none.complete);
    EXPECT_EQ(agent.sent().size(), 6u);
}
