#pragma once

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Transport/LineSplitter.hpp"
#include "WendroConnectorKit/Transport/RequestCorrelator.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace wendro {

// The error object of JSON-RPC 2.0, thrown by handlers and by failed requests.
struct JSONRPCError : std::exception {
    static constexpr std::int64_t parseError = -32700;
    static constexpr std::int64_t methodNotFound = -32601;
    static constexpr std::int64_t invalidParams = -32602;
    static constexpr std::int64_t internalError = -32603;

    JSONRPCError(std::int64_t codeValue, std::string messageValue, std::optional<JSONValue> dataValue = std::nullopt)
        : code(codeValue), message(std::move(messageValue)), data(std::move(dataValue)) {}

    std::int64_t code;
    std::string message;
    std::optional<JSONValue> data;

    const char* what() const noexcept override { return message.c_str(); }
    JSONValue toJSON() const;
    static JSONRPCError fromJSON(const JSONValue& value);
    friend bool operator==(const JSONRPCError& a, const JSONRPCError& b) {
        return a.code == b.code && a.message == b.message && a.data == b.data;
    }
};

// Failures of the peer's own operations.
struct JSONRPCPeerError : std::exception {
    enum class Kind { timeout, closed, unencodable };
    JSONRPCPeerError(Kind kind, std::string payload);
    static JSONRPCPeerError timeout(std::string method) { return {Kind::timeout, std::move(method)}; }
    static JSONRPCPeerError closed(std::string reason) { return {Kind::closed, std::move(reason)}; }
    static JSONRPCPeerError unencodable(std::string method) { return {Kind::unencodable, std::move(method)}; }

    Kind kind;
    std::string payload;  // the method, or the reason for `closed`
    std::string description;

    const char* what() const noexcept override { return description.c_str(); }
    friend bool operator==(const JSONRPCPeerError& a, const JSONRPCPeerError& b) {
        return a.kind == b.kind && a.payload == b.payload;
    }
};

// One end of a JSON-RPC 2.0 conversation over newline-delimited JSON. It owns no transport: outgoing
// texts go to `send` (without the line feed), incoming bytes are fed to receive() by one reading loop.
// Every operation may be called from any thread; request handlers run as their own coroutines on the
// executor given at creation, counted until they end, so that shutdown() can await them.
class JSONRPCPeer : public std::enable_shared_from_this<JSONRPCPeer> {
public:
    using Send = std::function<void(std::string text)>;
    using RequestHandler = std::function<boost::asio::awaitable<JSONValue>(std::string method, JSONValue params)>;
    using NotificationHandler = std::function<boost::asio::awaitable<void>(std::string method, JSONValue params)>;
    using ResponseObserver = std::function<void(const std::string& method, const JSONValue* result)>;
    using Outcome = std::variant<JSONValue, JSONRPCError>;

    static constexpr std::size_t maxLineBytes = 16'777'216;

    static std::shared_ptr<JSONRPCPeer> create(boost::asio::any_io_executor executor, Send send);

    bool isClosed() const;
    void setHandlers(RequestHandler requestHandler, NotificationHandler notificationHandler);
    void setResponseObserver(ResponseObserver observer);

    // Fails with JSONRPCPeerError or with the JSONRPCError of an error response.
    boost::asio::awaitable<JSONValue> request(std::string method, JSONValue params,
                                              std::optional<double> timeoutSeconds = std::nullopt);
    void notify(std::string_view method, const JSONValue& params);
    // Completes when every whole line received so far has been dispatched. Calls must not overlap.
    boost::asio::awaitable<void> receive(std::string_view bytes);
    boost::asio::awaitable<void> handleLine(std::string_view line);
    void sendResponse(const JSONValue& id, const std::string& method, const Outcome& outcome);
    void close(std::string reason);
    // Closes (a peer closed before keeps its reason) and returns once every request handler it
    // started has ended; their answers are dropped. The handlers are not cancelled: their owner
    // ends what they wait on.
    boost::asio::awaitable<void> shutdown(std::string reason);

    JSONRPCPeer(boost::asio::any_io_executor executor, Send send);

private:
    static boost::asio::awaitable<void> runRequest(std::weak_ptr<JSONRPCPeer> peer, RequestHandler handler, std::string method,
                                                   JSONValue params, JSONValue id);
    void handleResponse(const JSONValue& message, const JSONValue& id);

    const boost::asio::any_io_executor executor_;
    const Send send_;

    // Touched only by the one reading loop.
    LineSplitter lines_{maxLineBytes, LineSplitter::Overlong::dropUnfinished};

    mutable std::mutex mutex_;
    std::int64_t nextId_ = 1;
    RequestCorrelator<std::int64_t, JSONValue> pending_;
    RequestHandler requestHandler_;
    NotificationHandler notificationHandler_;
    ResponseObserver responseObserver_;
    std::optional<std::string> closedReason_;
    JobGroup handlers_;
};

}  // namespace wendro
