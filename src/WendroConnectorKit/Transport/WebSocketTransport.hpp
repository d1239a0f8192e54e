#pragma once

#include "WendroProtocol/ProtocolVersion.hpp"
#include "WendroConnectorKit/Transport/SharedBytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendro {

// An error of the URL-loading kind; callers rely only on the code.
struct URLError : std::runtime_error {
    static constexpr int badURL = -1000;
    static constexpr int timedOut = -1001;
    explicit URLError(int codeValue) : std::runtime_error(codeValue == timedOut ? "请求超时" : "网址不对"), code(codeValue) {}
    int code;
};

// The peer closed the WebSocket with this code and reason (1006 when it simply went away).
struct WebSocketClosed : std::runtime_error {
    WebSocketClosed(int codeValue, std::string reasonValue)
        : std::runtime_error("WebSocket closed (" + std::to_string(codeValue) + ")"), code(codeValue),
          reason(std::move(reasonValue)) {}
    int code;
    std::string reason;
    friend bool operator==(const WebSocketClosed& a, const WebSocketClosed& b) {
        return a.code == b.code && a.reason == b.reason;
    }
};

// The opening handshake failed; `status` is the HTTP status of the reply (or of the status probe).
struct WebSocketHandshakeFailed : std::runtime_error {
    WebSocketHandshakeFailed(std::optional<int> statusValue, std::exception_ptr underlyingValue)
        : std::runtime_error(statusValue ? "WebSocket handshake failed (" + std::to_string(*statusValue) + ")"
                                         : std::string("WebSocket handshake failed")),
          status(statusValue), underlying(std::move(underlyingValue)) {}
    std::optional<int> status;
    std::exception_ptr underlying;
};

// A relay reply that this host cannot work with, thrown as an error.
struct ProtocolIncompatibilityError : std::runtime_error {
    explicit ProtocolIncompatibilityError(ProtocolIncompatibility verdictValue)
        : std::runtime_error(verdictValue == ProtocolIncompatibility::appOutdated ? "app outdated" : "relay outdated"),
          verdict(verdictValue) {}
    ProtocolIncompatibility verdict;
};

// How long a close waits for the peer's answer to it, unless its caller says otherwise.
inline constexpr double closeAnswerWaitSeconds = 2;

// One open WebSocket exchanging text (and, for tunnels, binary) messages. One reader at a time;
// sends and pings may come from anywhere meanwhile.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    virtual boost::asio::awaitable<void> send(std::string text) = 0;
    // The next message as text (binary payloads decoded as UTF-8 with replacement). Fails with
    // WebSocketClosed once the peer closed or the connection ended.
    virtual boost::asio::awaitable<std::string> receive() = 0;
    // Returns when the pong arrives; URLError(timedOut) after the pong timeout, which also closes.
    virtual boost::asio::awaitable<void> ping() = 0;
    // Closes and releases the connection; never fails.
    virtual void close() = 0;
    // Closes with the closing handshake and returns once the connection is released (within
    // `waitSeconds` for the peer's answer): true when the peer answered this side's close, which it
    // does only after reading everything sent before it. Never fails.
    virtual boost::asio::awaitable<bool> closeConfirmed(double waitSeconds) = 0;
    // The "X-Protocol-Version" header of the handshake reply.
    virtual std::optional<std::string> relayProtocolVersion() const = 0;

    virtual boost::asio::awaitable<void> sendData(std::string bytes) = 0;
    // One binary message of `head` followed by `body`, written from where they lie (the body is
    // not copied into the message).
    virtual boost::asio::awaitable<void> sendData(std::string head, SharedBytes body) = 0;
    // A binary message that may go ahead of those sendData() queued and not yet written; such
    // messages keep their order among themselves.
    virtual boost::asio::awaitable<void> sendUrgentData(std::string bytes) { co_await sendData(std::move(bytes)); }
    virtual boost::asio::awaitable<std::string> receiveData() = 0;
};

class WebSocketTransport {
public:
    virtual ~WebSocketTransport() = default;
    // `url` is ws:// or wss://. Fails with WebSocketHandshakeFailed or ProtocolIncompatibilityError.
    virtual boost::asio::awaitable<std::shared_ptr<WebSocketConnection>> connect(
        std::string url, std::map<std::string, std::string> headers) = 0;
};

}  // namespace wendro
