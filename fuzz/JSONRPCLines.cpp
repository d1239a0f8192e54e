// What an agent program writes on its standard output in newline-delimited JSON-RPC. The first
// byte picks the peer and how the bytes are cut into reads:
//   even: an ACP agent, read by the JSON-RPC peer while the host's client waits on its first
//         requests; its requests and notifications go through the protocol's decoders into a
//         session's state, the way the connector keeps it;
//   odd:  a Codex app-server, its output read by the real app-server client after the handshake.

#include "WendroConnectorKit/AgentClientProtocol/AcpClient.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpSessionState.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"
#include "WendroConnectors/Codex/CodexAppServer.hpp"
#include "WendroConnectors/Codex/CodexTestSupport.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

using namespace wendro;
namespace asio = boost::asio;

namespace {

std::vector<std::string_view> pieces(std::string_view bytes, std::size_t size) {
    std::vector<std::string_view> out;
    while (!bytes.empty()) {
        out.push_back(bytes.substr(0, size));
        bytes.remove_prefix(out.back().size());
    }
    return out;
}

void acp(std::string_view bytes, std::size_t pieceSize) {
    asio::io_context io;
    auto peer = JSONRPCPeer::create(io.get_executor(), [](std::string) {});
    auto state = std::make_shared<AcpSessionState>();
    peer->setHandlers(
        [state](std::string method, JSONValue params) -> asio::awaitable<JSONValue> {
            if (method != "session/request_permission") throw JSONRPCError(JSONRPCError::methodNotFound, method);
            auto request = AcpProtocol::decodePermissionRequest(params);
            if (!request) throw JSONRPCError(JSONRPCError::invalidParams, "bad request");
            state->setPending(*request, "2026-01-01T00:00:00Z");
            (void)request->scopeQuestion();
            const std::map<std::string, std::vector<std::string>> answers{{"scope", {"always"}}};
            auto option = request->optionId(Command::Approve::Decision::allow, answers);
            (void)request->optionId(Command::Approve::Decision::deny, std::nullopt);
            co_return AcpProtocol::encodePermissionOutcome(option ? AcpPermissionOutcome::selected(*option)
                                                                  : AcpPermissionOutcome::cancelled());
        },
        [state](std::string method, JSONValue params) -> asio::awaitable<void> {
            if (method == "session/update") {
                if (const JSONValue* update = params["update"])
                    state->apply(AcpProtocol::decodeSessionUpdate(*update), "2026-01-01T00:00:00Z");
            } else {
                (void)AcpProtocol::decodeHello(params);
            }
            co_return;
        });
    // The client's first requests wait for the lines that answer them (ids 1 to 4).
    AcpClient client(peer);
    const auto quiet = [](asio::awaitable<void> work) -> asio::awaitable<void> {
        try {
            co_await std::move(work);
        } catch (const std::exception&) {
        }
    };
    asio::co_spawn(io, quiet([&]() -> asio::awaitable<void> { (void)co_await client.initialize("1.0", 1e6); }()),
                   asio::detached);
    asio::co_spawn(io, quiet([&]() -> asio::awaitable<void> { (void)co_await client.newSession("/tmp", {}); }()),
                   asio::detached);
    asio::co_spawn(io, quiet([&]() -> asio::awaitable<void> { (void)co_await client.prompt("s", "hi", {}); }()),
                   asio::detached);
    asio::co_spawn(io, quiet([&]() -> asio::awaitable<void> { (void)co_await client.listSessions(3); }()), asio::detached);
    testsupport::settle(io);
    testsupport::runAwaitable(io, [&]() -> asio::awaitable<void> {
        for (std::string_view piece : pieces(bytes, pieceSize)) co_await peer->receive(piece);
    }());
    testsupport::settle(io);
    (void)state->transcript.entries();
    peer->close("end");
    testsupport::settle(io);
}

void codex(std::string_view bytes, std::size_t pieceSize) {
    asio::io_context io;
    ManualClock clock;
    auto launcher = std::make_shared<codextest::ScriptedLauncher>();
    CodexAppServer::Configuration configuration;
    configuration.maxLineBytes = 4096;  // small, so the fuzzer meets the cap
    auto server = CodexAppServer::create(io.get_executor(), launcher, configuration, clock);
    auto events = testsupport::runAwaitable(io, server->events());
    testsupport::runAwaitable(io, server->start());
    testsupport::runAwaitable(io, server->awaitReady());
    for (std::string_view piece : pieces(bytes, pieceSize)) launcher->last().sayRaw(std::string(piece));
    testsupport::settle(io);
    // What the connector asks of the client after such lines.
    (void)testsupport::runAwaitable(io, server->pendingServerRequests());
    (void)testsupport::runAwaitable(io, server->runningThreadIDs());
    launcher->last().end();
    testsupport::settle(io);
    testsupport::runAwaitable(io, server->stop());
    testsupport::settle(io);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t pieceSize = (selector >> 1) == 0 ? std::max<std::size_t>(bytes.size(), 1) : (selector >> 1);
    if (selector & 1) codex(bytes, pieceSize);
    else acp(bytes, pieceSize);
    return 0;
}
