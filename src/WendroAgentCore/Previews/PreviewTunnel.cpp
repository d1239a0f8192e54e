#include "WendroAgentCore/Previews/PreviewTunnel.hpp"

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace wendro {

namespace asio = boost::asio;

namespace {

const PlatformLogger& log() { return logger(LogArea::previewTunnel); }

double secondsUntil(std::chrono::system_clock::time_point when, const Clock& clock) {
    return std::chrono::duration<double>(when - clock.now()).count();
}

asio::awaitable<bool> isCancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A tunneled socket's frames (a terminal's keys and echo) go ahead of the bulk ones queued before
// them: they form a stream of their own, in order among themselves.
bool isInteractive(PreviewTunnelFrame::Kind kind) {
    using Kind = PreviewTunnelFrame::Kind;
    return kind == Kind::webSocketAccept || kind == Kind::webSocketMessage || kind == Kind::webSocketClose;
}

// The sink of one connection: once the connection is closed its sends fail and answer false.
class ConnectionSink final : public PreviewFrameSink {
public:
    explicit ConnectionSink(std::shared_ptr<PreviewTunnelConnection> connection) : connection_(std::move(connection)) {}

    asio::awaitable<bool> send(PreviewTunnelFrame frame) override {
        // A data frame's payload goes on as it is, behind its head, instead of being copied after it.
        if (frame.kind == PreviewTunnelFrame::Kind::data && !frame.payload.empty() &&
            frame.payload.size() <= PreviewTunnelFrame::maxChunkBytes)
            co_return co_await sendPiece(frame.id, SharedBytes::adopt(std::move(frame.payload)));
        std::string bytes;
        try {
            bytes = encodeTunnelFrame(frame);
        } catch (const PreviewTunnelFrameError& e) {
            log().error("隧道帧编码失败：", logPublic(e.description()));
            co_return false;
        }
        bool sent = true;
        try {
            if (isInteractive(frame.kind)) co_await connection_->sendUrgent(std::move(bytes));
            else co_await connection_->send(std::move(bytes));
        } catch (...) {
            sent = false;
        }
        co_return sent;
    }

    // Each piece is encoded straight from the payload.
    asio::awaitable<bool> sendData(std::int64_t id, std::string_view payload) override {
        for (auto piece : chunked(payload, PreviewTunnelFrame::maxChunkBytes)) {
            bool sent = true;
            try {
                co_await connection_->send(encodeTunnelDataFrame(id, piece));
            } catch (...) {
                sent = false;
            }
            if (!sent) co_return false;
        }
        co_return true;
    }

    // Each piece's frame is its header and a slice of the payload, written without joining them. A
    // short last piece gets a buffer of its own and the payload's buffer goes on as its only copy,
    // so the tunnel may mask it for the socket where it lies (a workspace packet is a few bytes
    // over one piece).
    asio::awaitable<bool> sendSharedData(std::int64_t id, SharedBytes payload) override {
        constexpr std::size_t most = PreviewTunnelFrame::maxChunkBytes;
        constexpr std::size_t shortTail = 4096;
        SharedBytes tail;
        if (const std::size_t rest = payload.size() % most; payload.size() > most && rest > 0 && rest <= shortTail) {
            tail = SharedBytes::copyOf(payload.bytes().last(rest));
            payload.shrink(payload.size() - rest);
        }
        while (!payload.empty()) {
            SharedBytes piece = payload.size() <= most ? std::exchange(payload, {}) : payload.slice(0, most);
            if (!payload.empty()) payload = payload.slice(piece.size(), payload.size());
            if (!co_await sendPiece(id, std::move(piece))) co_return false;
        }
        if (tail.empty()) co_return true;
        co_return co_await sendPiece(id, std::move(tail));
    }

private:
    asio::awaitable<bool> sendPiece(std::int64_t id, SharedBytes piece) {
        bool sent = true;
        try {
            std::string head = encodeTunnelDataFrameHead(id, piece.size());
            co_await connection_->send(std::move(head), std::move(piece));
        } catch (...) {
            sent = false;
        }
        co_return sent;
    }

    std::shared_ptr<PreviewTunnelConnection> connection_;
};

asio::awaitable<void> pingLoop(std::shared_ptr<PreviewTunnelConnection> connection, Clock* clock, double interval) {
    bool running = true;
    while (running) {
        co_await clock->sleepFor(previewSeconds(interval));
        if (co_await isCancelled()) break;
        try {
            co_await connection->ping();
        } catch (...) {
            // A connection that stopped answering is noticed by its receive().
        }
    }
}

}  // namespace

std::string_view PreviewTunnel::name(EndReason reason) {
    switch (reason) {
    case EndReason::stopped: return "stopped";
    case EndReason::expired: return "expired";
    case EndReason::replaced: return "replaced";
    case EndReason::revoked: return "revoked";
    case EndReason::gone: return "gone";
    }
    return "stopped";
}

std::string PreviewTunnel::State::description() const {
    switch (kind) {
    case Kind::ended: return "ended(" + std::string(name(reason)) + ")";
    case Kind::idle: return "idle";
    case Kind::connecting: return "connecting";
    case Kind::connected: return "connected";
    case Kind::disconnected: return "disconnected";
    }
    return "idle";
}

PreviewTunnel::PreviewTunnel(const asio::any_io_executor& executor, std::string previewId,
                             std::chrono::system_clock::time_point expiresAt, Endpoint endpoint,
                             std::shared_ptr<PreviewTunnelTransport> transport, Clock& clock, Configuration configuration,
                             PreviewHandlerFactory makeHandler, Observer observer)
    : Actor(executor), previewId_(std::move(previewId)), expiresAt_(expiresAt), endpoint_(std::move(endpoint)),
      transport_(std::move(transport)), clock_(clock), configuration_(configuration), makeHandler_(std::move(makeHandler)),
      observer_(std::move(observer)) {}

std::shared_ptr<PreviewTunnel> PreviewTunnel::make(const asio::any_io_executor& executor, std::string previewId,
                                                   std::chrono::system_clock::time_point expiresAt, Endpoint endpoint,
                                                   std::shared_ptr<PreviewTunnelTransport> transport, Clock& clock,
                                                   Configuration configuration, PreviewHandlerFactory makeHandler,
                                                   Observer observer) {
    return std::make_shared<PreviewTunnel>(executor, std::move(previewId), expiresAt, std::move(endpoint), std::move(transport),
                                           clock, configuration, std::move(makeHandler), std::move(observer));
}

PreviewTunnel::State PreviewTunnel::state() const {
    std::lock_guard lock(mutex_);
    return published_;
}

void PreviewTunnel::start() {
    postToActor([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->runTask_ || self->state_.isEnded()) return;
        self->runTask_ = PreviewTask::spawn(self->strand(), "preview.tunnel", runEntry(weak));
    });
}

asio::awaitable<void> PreviewTunnel::runEntry(std::weak_ptr<PreviewTunnel> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->run();
}

asio::awaitable<void> PreviewTunnel::run() {
    // Cancellation is checked by hand below, so the teardown's own waits (the handler's shutdown)
    // still run in a cancelled task.
    co_await asio::this_coro::throw_if_cancelled(false);
    double base = configuration_.initialBackoff;
    double next = base;
    for (;;) {
        if (co_await isCancelled() || state_.isEnded()) break;
        if (clock_.now() >= expiresAt_) {
            transition(State::ended(EndReason::expired));
            break;
        }
        transition(State::of(State::Kind::connecting));
        Outcome outcome = co_await connectOnce();
        if (co_await isCancelled() || state_.isEnded()) break;
        double delay = next;
        if (outcome == Outcome::replaced || outcome == Outcome::revoked || outcome == Outcome::gone) {
            transition(State::ended(outcome == Outcome::replaced  ? EndReason::replaced
                                    : outcome == Outcome::revoked ? EndReason::revoked
                                                                  : EndReason::gone));
            break;
        }
        if (outcome == Outcome::dropped) delay = base;
        transition(State::of(State::Kind::disconnected));
        bool slept = true;
        try {
            co_await clock_.sleepFor(previewSeconds(std::min(delay, std::max(0.0, secondsUntil(expiresAt_, clock_)))));
        } catch (...) {
            slept = false;
        }
        if (!slept || co_await isCancelled()) break;
        next = std::min(2 * delay, configuration_.maxBackoff);
    }
    finishRun();
}

asio::awaitable<PreviewTunnel::Outcome> PreviewTunnel::connectOnce() {
    std::optional<PreviewTunnelEndpoint> endpoint;
    try {
        endpoint = co_await endpoint_();
    } catch (...) {
    }
    if (!endpoint) co_return Outcome::revoked;

    std::shared_ptr<PreviewTunnelConnection> connection;
    std::optional<int> refusal;
    try {
        connection = co_await transport_->connect(endpoint->url, endpoint->headers);
    } catch (const WebSocketHandshakeFailed& e) {
        refusal = e.status;
    } catch (...) {
    }
    if (!connection) {
        if (refusal == 401) co_return Outcome::revoked;
        if (refusal == 403 || refusal == 404 || refusal == 410) co_return Outcome::gone;
        co_return Outcome::failed;
    }
    if (co_await isCancelled() || state_.isEnded()) {
        connection->close();
        co_return Outcome::dropped;
    }

    auto handler = makeHandler_(std::make_shared<ConnectionSink>(connection));
    connection_ = connection;
    handler_ = handler;
    transition(State::of(State::Kind::connected));
    startPinging(connection);

    Outcome outcome = Outcome::dropped;
    for (;;) {
        if (co_await isCancelled()) break;
        std::optional<std::string> bytes;
        try {
            bytes = co_await connection->receive();
        } catch (const WebSocketClosed& e) {
            if (e.code == 4000) outcome = Outcome::replaced;
            if (e.code == 4001) outcome = Outcome::revoked;
        } catch (...) {
        }
        if (!bytes) break;
        std::optional<PreviewTunnelFrame> frame;
        try {
            frame = decodeTunnelFrame(*bytes);
        } catch (const PreviewTunnelFrameError& e) {
            log().error("丢弃无法解码的隧道帧：", logPublic(e.description()));
        }
        bytes.reset();
        if (!frame) continue;
        bool handled = true;
        try {
            co_await handler->handle(std::move(*frame));
        } catch (...) {
            handled = false;
        }
        if (!handled) break;
    }

    pingTask_.cancel();
    pingTask_ = {};
    connection->close();
    if (connection_ == connection) connection_.reset();
    if (auto taken = std::exchange(handler_, nullptr)) co_await taken->shutdown();
    co_return outcome;
}

void PreviewTunnel::startPinging(std::shared_ptr<PreviewTunnelConnection> connection) {
    pingTask_.cancel();
    pingTask_ = PreviewTask::spawn(strand(), "preview.tunnel.ping",
                                   pingLoop(std::move(connection), &clock_, configuration_.pingInterval));
}

void PreviewTunnel::finishRun() {
    pingTask_.cancel();
    pingTask_ = {};
    if (auto connection = std::exchange(connection_, nullptr)) connection->close();
}

void PreviewTunnel::transition(State next) {
    if (state_.isEnded() || state_ == next) return;
    state_ = next;
    {
        std::lock_guard lock(mutex_);
        published_ = next;
    }
    if (next.isSettled()) {
        auto waiters = std::exchange(settleWaiters_, {});
        for (auto& [key, box] : waiters) box->resumeReturning(next);
    }
    if (observer_) observer_(next);
}

asio::awaitable<void> PreviewTunnel::stop() { return onActor(stopHere()); }

asio::awaitable<void> PreviewTunnel::stopHere() {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto run = runTask_;
    if (!state_.isEnded()) transition(State::ended(EndReason::stopped));
    if (run) run->cancel();
    pingTask_.cancel();
    if (connection_) connection_->close();
    if (run) co_await run->join();
    if (auto taken = std::exchange(handler_, nullptr)) co_await taken->shutdown();
}

asio::awaitable<PreviewTunnel::State> PreviewTunnel::waitUntilSettled(double timeout) { return onActor(waitHere(timeout)); }

asio::awaitable<PreviewTunnel::State> PreviewTunnel::waitHere(double timeout) {
    if (state_.isSettled()) co_return state_;
    const std::string key = RandomID::uuid();
    auto box = OneShotContinuation<State>::create();
    settleWaiters_[key] = box;
    auto expire = [key](PreviewTunnel& self) { self.settleByTimeout(key); };
    auto timer = PreviewTask::spawn(strand(), "preview.tunnel.settle",
                                    callLater(weak_from_this(), clock_, previewSeconds(timeout), std::move(expire)));

    // A cancelled caller gets the state of that moment at once.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    auto slot = cancellation.slot();
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), key](asio::cancellation_type) {
            auto self = weak.lock();
            if (!self) return;
            self->postToActor([self, key] { self->settleByTimeout(key); });
        });
    }
    State settled = co_await box->value();
    if (slot.is_connected()) slot.clear();
    settleWaiters_.erase(key);
    timer.cancel();
    co_return settled;
}

void PreviewTunnel::settleByTimeout(const std::string& key) {
    auto it = settleWaiters_.find(key);
    if (it == settleWaiters_.end()) return;
    auto box = it->second;
    settleWaiters_.erase(it);
    box->resumeReturning(state_);
}

}  // namespace wendro
