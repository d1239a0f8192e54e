#pragma once

// The client of the local OpenClaw Gateway (WebSocket, protocol version 4): one object per
// connection. connect() opens the socket, waits briefly for the gateway's "connect.challenge",
// sends "connect" and checks the hello; request() pairs "req" frames with their "res" under a
// time-out; every other event arrives, in order, from nextEvent(), which ends with one
// `disconnected`. WebSocket pings keep the socket alive. Teardown happens once.
//
// Its end (close(), or a connect() that failed) returns once nothing of it waits on the network
// thread any more: those completions come back to its strand, which must not outlive its context.
//
// An actor: its tables are touched only on its strand.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Transport/RequestCorrelator.hpp"
#include "WendroConnectors/OpenClaw/OpenClawConfig.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::asio {
class cancellation_signal;
}

namespace wendro {

class WebSocketConnection;
class WebSocketTransport;

// The error of the gateway protocol and client; `message` is the text the user sees.
class OpenClawGatewayError : public std::exception {
public:
    enum class Kind { unreachable, rejected, protocolMismatch, timedOut, closed, notConnected, requestFailed };

    OpenClawGatewayError(Kind kindValue, std::optional<std::string> codeValue, std::string messageValue)
        : kind(kindValue), code(std::move(codeValue)), message(std::move(messageValue)) {}

    const char* what() const noexcept override { return message.c_str(); }
    bool operator==(const OpenClawGatewayError& other) const {
        return kind == other.kind && code == other.code && message == other.message;
    }

    Kind kind;
    std::optional<std::string> code;
    std::string message;
};

// The frames of the protocol, without sockets.
namespace OpenClawProtocol {

inline constexpr int version = 4;
inline constexpr std::string_view clientId = "gateway-client";
inline constexpr std::string_view clientMode = "backend";
inline constexpr std::string_view clientDisplayName = "Wendro";
inline constexpr std::string_view role = "operator";
inline constexpr std::string_view unknownError = "未知错误";

// This host's operating system as the gateway's clients name it.
std::string_view platform();

struct Response {
    std::string id;
    // The payload (null when absent), or the gateway's error.
    std::variant<JSONValue, OpenClawGatewayError> outcome;
};
struct Event {
    std::string name;
    std::optional<JSONValue> payload;
};
struct Ignored {};
struct Undecodable {};
using Incoming = std::variant<Response, Event, Ignored, Undecodable>;

// One message from the gateway.
Incoming decode(std::string_view text);
// {"type":"req","id":…,"method":…[,"params":…]} as compact JSON.
std::string requestFrame(const std::string& id, const std::string& method, const std::optional<JSONValue>& params);
// The "connect" parameters; the credentials are sent only to a gateway on this machine.
JSONValue connectParams(const std::string& clientVersion, const std::optional<std::string>& token,
                        const std::optional<std::string>& password, bool loopbackGateway);
// Throws `rejected` for a hello of another type and `protocolMismatch` for another version.
void checkHello(const JSONValue& hello);
// "127.0.0.1:18789" for "ws://127.0.0.1:18789".
std::string hostAndPort(std::string_view url);
// Whether the URL's host is this machine (127.0.0.0/8, ::1 or localhost).
bool isLoopbackURL(std::string_view url);

OpenClawGatewayError unreachable(std::string_view hostAndPort);

}  // namespace OpenClawProtocol

class OpenClawGateway final : public Actor, public std::enable_shared_from_this<OpenClawGateway> {
public:
    struct Configuration {
        std::string url;
        std::optional<std::string> token{};
        std::optional<std::string> password{};
        std::string clientVersion;
        double requestTimeout = 15;
        double connectTimeout = 10;
        double challengeTimeout = 2;
        double pingInterval = 30;  // 0 or less: no pings

        static Configuration make(const OpenClawConfig& config, std::string clientVersion);
    };

    struct Event {
        enum class Kind { event, disconnected };
        Kind kind = Kind::event;
        std::string name{};                  // event: the event's name
        std::optional<JSONValue> payload{};  // event: its payload
        std::string reason{};                // disconnected: why
    };

    static std::shared_ptr<OpenClawGateway> create(const asio::any_io_executor& executor,
                                                   std::shared_ptr<WebSocketTransport> transport, Configuration configuration,
                                                   Clock& clock);
    OpenClawGateway(const asio::any_io_executor& executor, std::shared_ptr<WebSocketTransport> transport,
                    Configuration configuration, Clock& clock);
    ~OpenClawGateway();

    const Configuration& configuration() const { return configuration_; }
    // Readable from any thread.
    bool isConnected() const { return connected_.load(); }
    std::string hostAndPort() const { return OpenClawProtocol::hostAndPort(configuration_.url); }
    JSONValue connectParams() const;

    // The handshake; once per object. Returns the hello.
    asio::awaitable<JSONValue> connect();
    asio::awaitable<std::optional<JSONValue>> hello();
    // The reply's payload; fails with OpenClawGatewayError. No timeout: the configured one.
    asio::awaitable<JSONValue> request(std::string method, std::optional<JSONValue> params,
                                       std::optional<double> timeout = std::nullopt);
    // The next event; none after `disconnected` was delivered. One reader.
    asio::awaitable<std::optional<Event>> nextEvent();
    asio::awaitable<void> disconnect(std::string reason);
    asio::awaitable<void> close() { return disconnect("连接已关闭"); }

private:
    enum class State { idle, handshaking, connected, closed };
    // The waits on the connection's thread (connect, receive, send, ping) not yet back on the strand.
    struct NetworkWaits {
        int count = 0;
        std::vector<std::shared_ptr<OneShotContinuation<void>>> ended;
    };
    // Counts one such wait while it lives; made and dropped on the strand.
    class NetworkWait {
    public:
        explicit NetworkWait(std::shared_ptr<NetworkWaits> waits) : waits_(std::move(waits)) { ++waits_->count; }
        ~NetworkWait();
        NetworkWait(const NetworkWait&) = delete;
        NetworkWait& operator=(const NetworkWait&) = delete;

    private:
        std::shared_ptr<NetworkWaits> waits_;
    };

    asio::awaitable<JSONValue> connectHere();
    asio::awaitable<JSONValue> requestHere(std::string method, std::optional<JSONValue> params, std::optional<double> timeout);
    asio::awaitable<JSONValue> send(std::string method, std::optional<JSONValue> params, double timeout);
    asio::awaitable<void> disconnectHere(std::string reason);
    asio::awaitable<void> endHere(std::string reason);
    asio::awaitable<void> networkWaitsEnded();
    void handleFrame(std::string_view text);
    void startPing();
    void stopTimer(std::shared_ptr<asio::cancellation_signal>& signal);

    static asio::awaitable<void> runReceiveLoop(std::shared_ptr<OpenClawGateway> self,
                                                std::shared_ptr<WebSocketConnection> connection);
    // Each timer keeps its own cancellation signal alive: the coroutine's slot points into it.
    static asio::awaitable<void> runPing(std::shared_ptr<WebSocketConnection> connection, std::shared_ptr<NetworkWaits> waits,
                                         double interval, Clock* clock, std::shared_ptr<asio::cancellation_signal> signal);

    std::shared_ptr<WebSocketTransport> transport_;
    const Configuration configuration_;
    Clock* clock_;
    State state_ = State::idle;
    std::atomic<bool> connected_{false};
    std::shared_ptr<WebSocketConnection> connection_;
    std::shared_ptr<NetworkWaits> networkWaits_ = std::make_shared<NetworkWaits>();
    RequestCorrelator<std::string, JSONValue> inFlight_;
    std::int64_t nextRequestNumber_ = 1;
    std::shared_ptr<OneShotContinuation<std::optional<JSONValue>>> challenge_;
    std::shared_ptr<asio::cancellation_signal> challengeTimer_;
    std::shared_ptr<asio::cancellation_signal> pingTask_;
    std::optional<JSONValue> hello_;
    Channel<Event> events_;
    bool eventsFinished_ = false;
};

}  // namespace wendro
