#pragma once

// The client side of a DeepSeek Harness web host's multiplexer: one WebSocket to
// ws://127.0.0.1:<port>/api/remote.mux, signed with the login cookie, that carries many numbered
// streams ("$events", "session/follow"). Every incoming frame is routed to its stream; when the
// socket goes away every stream ends with `disconnected`, so no consumer waits for ever, and
// `onClose` runs once. A closed multiplexer never opens again. Writes no log lines.
//
// An actor: its tables are touched only on its strand.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectors/Dsh/DshWebClient.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace wendro {

class DshWebMux;
class WebSocketConnection;
class WebSocketTransport;

// One stream of the multiplexer, read by one consumer. Its items arrive in order in an unbounded
// buffer, so delivery never waits for the consumer.
class DshWebStream {
public:
    struct State;

    DshWebStream(std::string id, std::shared_ptr<State> state, std::weak_ptr<DshWebMux> mux);
    // A stream dropped before it ended is cancelled at the host.
    ~DshWebStream();
    DshWebStream(const DshWebStream&) = delete;
    DshWebStream& operator=(const DshWebStream&) = delete;

    const std::string& id() const { return id_; }
    // The next item; none once the host ended the stream. Throws the DshWebError that ended it
    // (streamFailed, disconnected). Cancelling the consumer here cancels the stream at the host.
    asio::awaitable<std::optional<JSONValue>> next();

private:
    void stopConsuming();

    std::string id_;
    std::shared_ptr<State> state_;
    std::weak_ptr<DshWebMux> mux_;
};

// The producing side, kept by the multiplexer under the stream's id.
struct DshWebStream::State {
    using Item = std::variant<JSONValue, std::exception_ptr>;
    Channel<Item> items{Channel<Item>::unbounded};
    std::atomic<bool> ended{false};

    void deliver(JSONValue value) { items.send(std::move(value)); }
    // Ends the sequence: normally without an error, else with it after what is queued.
    void finish(std::exception_ptr error = nullptr);
};

class DshWebMux final : public Actor, public std::enable_shared_from_this<DshWebMux> {
public:
    using CookieFunction = std::function<std::string()>;
    using OnClose = std::function<asio::awaitable<void>()>;

    static std::shared_ptr<DshWebMux> create(const asio::any_io_executor& executor, DshWebEndpoint endpoint,
                                             CookieFunction cookie, std::shared_ptr<WebSocketTransport> transport);
    DshWebMux(const asio::any_io_executor& executor, DshWebEndpoint endpoint, CookieFunction cookie,
              std::shared_ptr<WebSocketTransport> transport);
    ~DshWebMux();

    const DshWebEndpoint& endpoint() const { return endpoint_; }
    // A socket is open and the multiplexer not closed. Readable from any thread.
    bool isOpen() const { return open_.load(); }
    bool isClosed() const { return closedFlag_.load(); }

    // Called when the socket ends on its own (not after teardown).
    asio::awaitable<void> setOnClose(OnClose onClose);
    // Returns once the socket is open; concurrent callers share one attempt. Throws
    // DshWebError::unauthorized for a handshake refused with 401 or 403, disconnected once closed,
    // or the transport's own error.
    asio::awaitable<void> connect();
    // A new stream of `endpoint` with these arguments; throws DshWebError::disconnected.
    asio::awaitable<std::shared_ptr<DshWebStream>> open(std::string endpoint, JSONValue args);
    asio::awaitable<std::shared_ptr<DshWebStream>> events();
    asio::awaitable<std::shared_ptr<DshWebStream>> follow(std::string sessionId, std::int64_t maxMessages);
    // Ends the stream here and tells the host; nothing for a stream already ended.
    asio::awaitable<void> cancel(std::string streamId);
    asio::awaitable<void> ping();
    // Closes the socket and ends every stream with `disconnected`; once. A connect attempt in
    // progress is not cut short: its connection is closed when it arrives.
    asio::awaitable<void> teardown();

private:
    struct Attempt;

    asio::awaitable<void> connectHere();
    asio::awaitable<std::shared_ptr<DshWebStream>> openHere(std::string endpoint, JSONValue args);
    asio::awaitable<void> cancelHere(std::string streamId);
    asio::awaitable<void> pingHere();
    asio::awaitable<void> setOnCloseHere(OnClose onClose);
    asio::awaitable<void> teardownHere();
    void closeNow();
    void handleFrame(std::string_view text);
    void finishAllStreams();

    static asio::awaitable<void> runAttempt(std::shared_ptr<DshWebMux> self, std::shared_ptr<Attempt> attempt);
    static asio::awaitable<void> receiveLoop(std::shared_ptr<DshWebMux> self, std::shared_ptr<WebSocketConnection> connection);

    const DshWebEndpoint endpoint_;
    const CookieFunction cookie_;
    const std::shared_ptr<WebSocketTransport> transport_;
    std::shared_ptr<WebSocketConnection> connection_;
    std::shared_ptr<Attempt> connecting_;
    std::map<std::string, std::shared_ptr<DshWebStream::State>> streams_;
    std::int64_t nextStream_ = 0;
    bool closed_ = false;
    OnClose onClose_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closedFlag_{false};
};

}  // namespace wendro
