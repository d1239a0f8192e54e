// The JSON-RPC peer against a real ACP agent (the SDK's example agent), over stdio and over a Unix socket.
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Transport/UnixSocketServer.hpp"
#include "WendroConnectorKit/TransportTestSupport.hpp"

#include "Support/TempFolder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <unistd.h>

using namespace wendro;
using wendro::testsupport::runAwaitable;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string sdkExample() {
    std::string path = std::string(WENDRO_SOURCE_DIR) + "/tests/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
    if (!fs::exists(path)) throw std::runtime_error("the ACP SDK example agent is missing: run scripts/setup");
    return path;
}

// What the client side saw of one prompt turn.
struct Turn {
    std::vector<std::string> updates;
    std::vector<JSONValue> permissionIds;
};

void installClientHandlers(const std::shared_ptr<JSONRPCPeer>& peer, std::shared_ptr<Turn> turn) {
    peer->setHandlers(
        [turn](std::string method, JSONValue params) -> asio::awaitable<JSONValue> {
            if (method != "session/request_permission") throw JSONRPCError(JSONRPCError::methodNotFound, "不支持 " + method);
            const JSONValue* options = params["options"];
            EXPECT_TRUE(options && options->at(0));
            co_return JSONValue::object({{"outcome", JSONValue::object({{"outcome", "selected"}, {"optionId", "allow"}})}});
        },
        [turn](std::string method, JSONValue params) -> asio::awaitable<void> {
            if (method == "session/update")
                if (const JSONValue* kind = params.valueAtPath({"update", "sessionUpdate"}); kind && kind->stringValue())
                    turn->updates.push_back(*kind->stringValue());
            co_return;
        });
    peer->setResponseObserver([turn](const std::string& method, const JSONValue* result) {
        if (method == "session/request_permission" && result) turn->permissionIds.push_back(*result);
    });
}

// GCC 12 cannot keep initializer lists alive across co_await, so the messages are built first.
JSONValue initializeParams() {
    return JSONValue::object(
        {{"protocolVersion", 1},
         {"clientCapabilities",
          JSONValue::object(
              {{"fs", JSONValue::object({{"readTextFile", false}, {"writeTextFile", false}})}, {"terminal", false}})}});
}
JSONValue newSessionParams() { return JSONValue::object({{"cwd", "/tmp"}, {"mcpServers", JSONValue::array({})}}); }
JSONValue promptParams(const std::string& sessionId) {
    return JSONValue::object(
        {{"sessionId", sessionId}, {"prompt", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", "hello"}})})}});
}

asio::awaitable<std::string> playTurn(std::shared_ptr<JSONRPCPeer> peer) {
    JSONValue init = co_await peer->request("initialize", initializeParams(), 30.0);
    EXPECT_EQ(*init["protocolVersion"], JSONValue(1));
    JSONValue session = co_await peer->request("session/new", newSessionParams(), 30.0);
    std::string sessionId = *session["sessionId"]->stringValue();
    bool refused = false;
    try {
        co_await peer->request("wendro/unknown", JSONValue(JSONValue::Object{}), 30.0);
    } catch (const JSONRPCError& error) {
        refused = error.code == JSONRPCError::methodNotFound;
    }
    EXPECT_TRUE(refused);
    JSONValue done = co_await peer->request("session/prompt", promptParams(sessionId), 60.0);
    co_return *done["stopReason"]->stringValue();
}

void expectFullTurn(const Turn& turn) {
    EXPECT_EQ(turn.permissionIds.size(), 1u);
    auto has = [&](const char* kind) {
        return std::find(turn.updates.begin(), turn.updates.end(), kind) != turn.updates.end();
    };
    EXPECT_TRUE(has("agent_message_chunk"));
    EXPECT_TRUE(has("tool_call"));
    EXPECT_TRUE(has("tool_call_update"));
}

asio::awaitable<void> pumpPipe(std::shared_ptr<asio::posix::stream_descriptor> pipe, std::shared_ptr<JSONRPCPeer> peer) {
    std::vector<char> buffer(65536);
    for (;;) {
        auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        co_await peer->receive(std::string_view(buffer.data(), n));
    }
    peer->close("agent exited");
}

}  // namespace

TEST(JSONRPCPeerAgent, PlaysATurnWithTheSdkExampleAgentOverStdio) {
    asio::io_context io;
    SpawnOptions options;
    options.executable = "node";
    options.arguments = {sdkExample()};
    options.stdinMode = ChildStdio::pipe();
    options.stdoutMode = ChildStdio::pipe();
    auto agent = PlatformProcess::spawn(options);
    int input = agent.stdinPipe.get();
    auto peer = JSONRPCPeer::create(io.get_executor(), [input](std::string text) {
        text += '\n';
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::write(input, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    });
    auto turn = std::make_shared<Turn>();
    installClientHandlers(peer, turn);
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(io, agent.stdoutPipe.release());
    asio::co_spawn(io, pumpPipe(pipe, peer), asio::detached);

    EXPECT_EQ(runAwaitable(io, playTurn(peer)), "end_turn");
    expectFullTurn(*turn);
    agent.stdinPipe.reset();
    agent.wait();
}

TEST(JSONRPCPeerAgent, PlaysATurnOverTheUnixSocketThroughARelay) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    testsupport::TempFolder tmp{"wendro-acp"};
    fs::path dir = tmp / "run";
    std::string path = (dir / "acp.sock").string();
    std::shared_ptr<JSONRPCPeer> peer;
    auto turn = std::make_shared<Turn>();
    auto connected = OneShotContinuation<std::shared_ptr<UnixSocketConnection>>::create();

    UnixSocketServer server(path, [&](std::shared_ptr<UnixSocketConnection> c) { connected->resumeReturning(c); });
    server.start();
    SpawnOptions options;
    options.executable = "node";
    options.arguments = {std::string(WENDRO_SOURCE_DIR) + "/tests/fixtures/acp/socket-relay.mjs", path};
    sdkExample();
    auto relay = PlatformProcess::spawn(options);

    auto connection = runAwaitable(io, connected->value());
    peer = JSONRPCPeer::create(strand, [connection](std::string text) { connection->sendLine(text); });
    installClientHandlers(peer, turn);
    // Chunks arrive on the connection's read thread; one pump feeds them to the peer in order.
    struct Feed {
        std::mutex m;
        std::deque<std::string> chunks;
        bool pumping = false;
        bool closed = false;
    };
    auto feed = std::make_shared<Feed>();
    auto pump = [](std::shared_ptr<Feed> f, std::shared_ptr<JSONRPCPeer> p) -> asio::awaitable<void> {
        for (;;) {
            std::string chunk;
            {
                std::lock_guard lock(f->m);
                if (f->chunks.empty()) {
                    f->pumping = false;
                    if (f->closed) p->close("socket closed");
                    co_return;
                }
                chunk = std::move(f->chunks.front());
                f->chunks.pop_front();
            }
            co_await p->receive(chunk);
        }
    };
    auto schedule = [feed, peer, strand, pump] {
        bool start = false;
        {
            std::lock_guard lock(feed->m);
            start = !feed->pumping;
            feed->pumping = true;
        }
        if (start) asio::co_spawn(strand, pump(feed, peer), asio::detached);
    };
    connection->start(
        [feed, schedule](std::string_view bytes) {
            {
                std::lock_guard lock(feed->m);
                feed->chunks.emplace_back(bytes);
            }
            schedule();
        },
        [feed, schedule] {
            {
                std::lock_guard lock(feed->m);
                feed->closed = true;
            }
            schedule();
        });

    EXPECT_EQ(runAwaitable(io, playTurn(peer)), "end_turn");
    expectFullTurn(*turn);
    connection->close();
    relay.wait();
    server.stop();
}
