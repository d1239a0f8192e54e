#include "WendroConnectors/Dsh/DshWebMux.hpp"

#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace wendro {

namespace {

std::exception_ptr disconnectedError() { return std::make_exception_ptr(DshWebError::disconnected()); }

// A frame as text; one that cannot be written (a NaN among the arguments) goes as null.
std::string frameText(const JSONValue& frame) {
    try {
        return frame.serialized();
    } catch (const JSONValueEncodingError&) {
        return "null";
    }
}

asio::awaitable<void> cancelStream(std::shared_ptr<DshWebMux> mux, std::string id) { co_await mux->cancel(std::move(id)); }

}  // namespace

// --- streams ---------------------------------------------------------------------------------

void DshWebStream::State::finish(std::exception_ptr error) {
    if (ended.exchange(true)) return;
    if (error) items.send(std::move(error));
    items.close();
}

DshWebStream::DshWebStream(std::string id, std::shared_ptr<State> state, std::weak_ptr<DshWebMux> mux)
    : id_(std::move(id)), state_(std::move(state)), mux_(std::move(mux)) {}

DshWebStream::~DshWebStream() { stopConsuming(); }

void DshWebStream::stopConsuming() {
    if (!state_ || state_->ended.load()) return;
    // One message on its own, from a destructor that cannot wait for it.
    if (auto mux = mux_.lock()) asio::co_spawn(mux->strand(), cancelStream(mux, id_), asio::detached);
    mux_.reset();
}

asio::awaitable<std::optional<JSONValue>> DshWebStream::next() {
    std::optional<State::Item> item;
    bool cancelled = false;
    try {
        item = co_await state_->items.receive();
    } catch (const boost::system::system_error& error) {
        if (error.code() != asio::error::operation_aborted) throw;
        cancelled = true;
    }
    if (cancelled) {
        // The consumer stopped by cancellation: the host stops sending too.
        stopConsuming();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!item) co_return std::nullopt;
    if (auto* error = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*error);
    co_return std::get<JSONValue>(std::move(*item));
}

// --- the multiplexer -------------------------------------------------------------------------

struct DshWebMux::Attempt {
    DoneSignal done;
    std::exception_ptr error;
};

std::shared_ptr<DshWebMux> DshWebMux::create(const asio::any_io_executor& executor, DshWebEndpoint endpoint,
                                             CookieFunction cookie, std::shared_ptr<WebSocketTransport> transport) {
    return std::make_shared<DshWebMux>(executor, endpoint, std::move(cookie), std::move(transport));
}

DshWebMux::DshWebMux(const asio::any_io_executor& executor, DshWebEndpoint endpoint, CookieFunction cookie,
                     std::shared_ptr<WebSocketTransport> transport)
    : Actor(executor), endpoint_(endpoint), cookie_(std::move(cookie)), transport_(std::move(transport)) {}

DshWebMux::~DshWebMux() {
    if (connection_) connection_->close();
    for (auto& [id, state] : streams_) state->finish(disconnectedError());
}

asio::awaitable<void> DshWebMux::setOnClose(OnClose onClose) { return onActor(setOnCloseHere(std::move(onClose))); }

asio::awaitable<void> DshWebMux::setOnCloseHere(OnClose onClose) {
    onClose_ = std::move(onClose);
    co_return;
}

asio::awaitable<void> DshWebMux::connect() { return onActor(connectHere()); }

asio::awaitable<void> DshWebMux::connectHere() {
    if (closed_) throw DshWebError::disconnected();
    if (connection_) co_return;
    auto attempt = connecting_;
    if (!attempt) {
        attempt = std::make_shared<Attempt>();
        connecting_ = attempt;
        // Awaited through attempt->done just below, by this call and any that join it.
        asio::co_spawn(strand(), runAttempt(shared_from_this(), attempt), asio::detached);
    }
    co_await attempt->done.wait();
    if (attempt->error) std::rethrow_exception(attempt->error);
}

asio::awaitable<void> DshWebMux::runAttempt(std::shared_ptr<DshWebMux> self, std::shared_ptr<Attempt> attempt) {
    std::shared_ptr<WebSocketConnection> connection;
    std::exception_ptr error;
    try {
        std::map<std::string, std::string> headers{{"Cookie", self->cookie_()}};
        connection = co_await self->transport_->connect(self->endpoint_.muxURL(), std::move(headers));
    } catch (const WebSocketHandshakeFailed& failure) {
        error = failure.status == 401 || failure.status == 403 ? std::make_exception_ptr(DshWebError::unauthorized())
                                                               : std::current_exception();
    } catch (...) {
        error = std::current_exception();
    }
    if (self->connecting_ == attempt) self->connecting_.reset();
    if (!error && self->closed_) {
        // Torn down while the handshake ran.
        connection->close();
        error = disconnectedError();
    }
    if (!error) {
        self->connection_ = connection;
        self->open_ = true;
        // Not awaited: it ends with the connection, which the teardown closes.
        asio::co_spawn(self->strand(), receiveLoop(self, connection), asio::detached);
    }
    attempt->error = error;
    attempt->done.finish();
}

asio::awaitable<std::shared_ptr<DshWebStream>> DshWebMux::open(std::string endpoint, JSONValue args) {
    return onActor(openHere(std::move(endpoint), std::move(args)));
}

asio::awaitable<std::shared_ptr<DshWebStream>> DshWebMux::events() { return open("$events", JSONValue(JSONValue::Object{})); }

asio::awaitable<std::shared_ptr<DshWebStream>> DshWebMux::follow(std::string sessionId, std::int64_t maxMessages) {
    JSONValue address = JSONValue::object({{"kind", "session"}, {"sessionId", std::move(sessionId)}});
    return open(
        "session/follow",
        JSONValue::object({{"request", JSONValue::object({{"address", std::move(address)}, {"maxMessages", maxMessages}})}}));
}

asio::awaitable<std::shared_ptr<DshWebStream>> DshWebMux::openHere(std::string endpoint, JSONValue args) {
    if (!connection_ || closed_) throw DshWebError::disconnected();
    const std::string id = "wendro-" + std::to_string(++nextStream_);
    auto state = std::make_shared<DshWebStream::State>();
    streams_[id] = state;
    const std::string frame = frameText(JSONValue::object({{"type", "open"},
                                                           {"streamId", id},
                                                           {"endpoint", std::move(endpoint)},
                                                           {"payload", JSONValue::object({{"args", std::move(args)}})}}));
    auto connection = connection_;
    bool sent = true;
    try {
        co_await connection->send(frame);
    } catch (...) {
        sent = false;
    }
    if (!sent) {
        if (auto it = streams_.find(id); it != streams_.end()) {
            auto failed = it->second;
            streams_.erase(it);
            failed->finish(disconnectedError());
        }
        throw DshWebError::disconnected();
    }
    co_return std::make_shared<DshWebStream>(id, std::move(state), weak_from_this());
}

asio::awaitable<void> DshWebMux::cancel(std::string streamId) { return onActor(cancelHere(std::move(streamId))); }

asio::awaitable<void> DshWebMux::cancelHere(std::string streamId) {
    auto it = streams_.find(streamId);
    if (it == streams_.end()) co_return;
    auto state = it->second;
    streams_.erase(it);
    state->finish();
    if (!connection_ || closed_) co_return;
    auto connection = connection_;
    const std::string frame = frameText(JSONValue::object({{"type", "cancel"}, {"streamId", streamId}}));
    try {
        co_await connection->send(frame);
    } catch (...) {
        // The host forgets the stream with the socket anyway.
    }
}

asio::awaitable<void> DshWebMux::ping() { return onActor(pingHere()); }

asio::awaitable<void> DshWebMux::pingHere() {
    if (!connection_ || closed_) throw DshWebError::disconnected();
    auto connection = connection_;
    co_await connection->ping();
}

asio::awaitable<void> DshWebMux::teardown() { return onActor(teardownHere()); }

asio::awaitable<void> DshWebMux::teardownHere() {
    closeNow();
    co_return;
}

void DshWebMux::closeNow() {
    if (closed_) return;
    closed_ = true;
    closedFlag_ = true;
    open_ = false;
    if (auto connection = std::exchange(connection_, nullptr)) connection->close();
    finishAllStreams();
}

void DshWebMux::finishAllStreams() {
    for (auto& [id, state] : std::exchange(streams_, {})) state->finish(disconnectedError());
}

asio::awaitable<void> DshWebMux::receiveLoop(std::shared_ptr<DshWebMux> strong,
                                             std::shared_ptr<WebSocketConnection> connection) {
    // Held weakly between messages, so that a multiplexer its owner dropped goes away.
    std::weak_ptr<DshWebMux> weak = strong;
    strong.reset();
    for (;;) {
        std::optional<std::string> text;
        try {
            text = co_await connection->receive();
        } catch (...) {
        }
        auto self = weak.lock();
        if (!self) {
            connection->close();
            co_return;
        }
        if (text) {
            self->handleFrame(*text);
            continue;
        }
        if (self->closed_ || self->connection_ != connection) co_return;
        self->closed_ = true;
        self->closedFlag_ = true;
        self->open_ = false;
        self->connection_.reset();
        connection->close();
        self->finishAllStreams();
        if (auto onClose = self->onClose_) co_await onClose();
        co_return;
    }
}

void DshWebMux::handleFrame(std::string_view text) {
    auto frame = JSONValue::tryParse(text);
    if (!frame) return;
    const JSONValue* streamId = (*frame)["streamId"];
    if (!streamId || !streamId->stringValue()) return;
    auto it = streams_.find(*streamId->stringValue());
    if (it == streams_.end()) return;
    const JSONValue* type = (*frame)["type"];
    if (!type || !type->stringValue()) return;
    const std::string& kind = *type->stringValue();
    if (kind == "item") {
        const JSONValue* value = (*frame)["value"];
        it->second->deliver(value ? *value : JSONValue());
    } else if (kind == "error") {
        const JSONValue* code = frame->valueAtPath({"error", "code"});
        const JSONValue* message = frame->valueAtPath({"error", "message"});
        auto state = it->second;
        streams_.erase(it);
        state->finish(std::make_exception_ptr(DshWebError::streamFailed(
            code && code->stringValue() ? std::optional<std::string>(*code->stringValue()) : std::nullopt,
            message && message->stringValue() ? *message->stringValue() : std::string("流出错了"))));
    } else if (kind == "end") {
        auto state = it->second;
        streams_.erase(it);
        state->finish();
    }
}

}  // namespace wendro
