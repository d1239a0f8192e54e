#include "WendroAgentCore/Relay/RelayClient.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolVersion.hpp"
#include "WendroProtocol/RelayFrame.hpp"
#include "WendroProtocol/Sealing/KeyEnvelope.hpp"
#include "WendroProtocol/Sealing/SealedCommand.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroAgentCore/Relay/RelayEventSealing.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace wendro {

namespace {

using Case = RelayConnectionState::Case;

const PlatformLogger& log() { return logger(LogArea::relayclient); }

asio::awaitable<bool> isCancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

Clock::Duration seconds(double s) {
    if (!(s > 0)) return Clock::Duration::zero();
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}

double uniformJitter(double low, double high) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    if (!(low < high)) return low;
    // Both ends possible: the closed range.
    return std::uniform_real_distribution<double>(low, std::nextafter(high, INFINITY))(engine);
}

bool carriesResult(const Event& e) { return e.payload<CommandResult>() != nullptr; }

std::string_view kindText(const Event& e) { return rawValue(e.kind()); }

}  // namespace

// ---- construction and the host's entry points ------------------------------------------------

RelayClient::RelayClient(asio::any_io_executor executor, Dependencies dependencies, Options options)
    : Actor(executor), deps_(std::move(dependencies)), options_(std::move(options)) {
    if (!options_.clock) throw std::invalid_argument("the relay client needs a clock");
    if (!options_.jitter) options_.jitter = uniformJitter;
    intake_ = std::make_shared<RelayCommandIntake>(
        strand(), deps_.ledger, deps_.commandHandler,
        RelayCommandIntake::Limits{options_.maxCommandsRunning, options_.maxCommandsWaiting, options_.maxCommandsInIntake},
        options_.clock, deps_.answers);
    auto& carried = deps_.outbox;
    std::size_t skip = carried.size() > outboxLimit ? carried.size() - outboxLimit : 0;
    outbox_.assign(carried.begin() + static_cast<std::ptrdiff_t>(skip), carried.end());
    carried.clear();
}

RelayClient::~RelayClient() {
    runTask_.cancel();
    forwardTask_.cancel();
    pingTask_.cancel();
    pingSoon_.cancel();
    helloWatch_.cancel();
    if (connection_) connection_->close();
}

std::shared_ptr<RelayClient> RelayClient::make(asio::any_io_executor executor, Dependencies dependencies, Options options) {
    auto client = std::shared_ptr<RelayClient>(
        new RelayClient(std::move(executor), std::move(dependencies), std::move(options)));
    client->intake_->attach(client);
    return client;
}

HostRelaySessionFactory RelayClient::factory(asio::any_io_executor executor, std::shared_ptr<WebSocketTransport> transport,
                                             std::shared_ptr<EventSubscription> events, Options options,
                                             std::shared_ptr<RelayCommandLedger> ledger,
                                             std::shared_ptr<RelayAnswerStore> answers) {
    if (!options.clock) throw std::invalid_argument("the relay client needs a clock");
    return
        [executor, transport, events, options, ledger, answers](RelaySessionSetup setup) -> std::shared_ptr<HostRelaySession> {
            Dependencies deps;
            deps.credentials = std::move(setup.credentials);
            deps.transport = transport;
            deps.snapshots = std::move(setup.snapshots);
            deps.commandHandler = std::move(setup.commandHandler);
            deps.events = setup.events ? std::move(setup.events) : events;
            deps.observer = std::move(setup.observer);
            deps.ledger = ledger;
            deps.answers = answers;
            Options o = options;
            o.minClientProtocol = setup.minClientProtocol;
            return make(executor, std::move(deps), std::move(o));
        };
}

void RelayClient::start() {
    postToActor([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startHere();
    });
}

void RelayClient::startHere() {
    if (started_ || finished_) return;
    started_ = true;
    if (deps_.events && forwardTask_.finished()) {
        forwardTask_ = spawnTask(strand(), "relay.forward", forwardTask(weak_from_this(), deps_.events->subscribeEvents()));
    }
    runTask_ = spawnTask(strand(), "relay.run", runTask(shared_from_this(), runEnded_));
}

void RelayClient::quit() {
    postToActor([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->quitting_) return;
        self->quitting_ = true;
        self->intake_->quit();
        self->quitAt_ = std::chrono::steady_clock::now();
        spawnTask(self->strand(), "relay.quit", refuseUnstartedTask(self, self->quitEnded_));
    });
}

asio::awaitable<void> RelayClient::refuseUnstartedTask(std::shared_ptr<RelayClient> self, std::shared_ptr<Channel<int>> ended) {
    struct Signal {
        std::shared_ptr<Channel<int>> channel;
        ~Signal() { channel->close(); }
    } signal{std::move(ended)};
    co_await self->intake_->refuseUnstarted();
}

asio::awaitable<void> RelayClient::stop() { return onActor(stopHere()); }

asio::awaitable<void> RelayClient::stopHere() {
    // While the connection is still there, the commands that will not run hear so.
    if (quitting_ && !finished_) {
        auto ended = quitEnded_;
        while (co_await ended->receive()) {
        }
        co_await intake_->refuseUnstarted();
        // A command read as the stop began is acknowledged and refused on this connection too,
        // and the answers on their way (and those held back) go out before the close.
        co_await intake_->drained();
        co_await frameOrder_.acquire();
        frameOrder_.release();
        if (connection_ && !awaitingSnapshot_) co_await flushOutbox(connection_);
    }
    co_await endHere();
}

void RelayClient::endNow() {
    postToActor([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->endingNow_) return;
        self->endingNow_ = true;
        auto end = [](std::shared_ptr<RelayClient> client) -> asio::awaitable<void> { co_await client->endHere(); };
        spawnTask(self->strand(), "relay.end", end(self));
    });
}

asio::awaitable<void> RelayClient::endHere() {
    // The second caller returns once the first is done: not before the answers are on record.
    if (std::exchange(endBegun_, true)) {
        auto ended = endEnded_;
        while (co_await ended->receive()) {
        }
        co_return;
    }
    struct Signal {
        std::shared_ptr<Channel<int>> channel;
        ~Signal() { channel->close(); }
    } signal{endEnded_};
    finished_ = true;
    const bool running = started_;
    runTask_.cancel();
    runTask_ = {};
    forwardTask_.cancel();
    forwardTask_ = {};
    co_await closeConnectionConfirmed();
    if (state_.value != Case::disconnected && state_.value != Case::replaced && state_.value != Case::revoked)
        setState(RelayConnectionState::of(Case::disconnected));
    if (running) {
        auto ended = runEnded_;
        while (co_await ended->receive()) {
        }
    }
    if (quitting_) co_await intake_->saveAtEnd();
}

asio::awaitable<RelayConnectionState> RelayClient::state() {
    auto self = shared_from_this();
    co_return co_await onActor(
        [](std::shared_ptr<RelayClient> s) -> asio::awaitable<RelayConnectionState> { co_return s->state_; }(self));
}

asio::awaitable<RelayCredentials> RelayClient::credentials() {
    auto self = shared_from_this();
    co_return co_await onActor(
        [](std::shared_ptr<RelayClient> s) -> asio::awaitable<RelayCredentials> { co_return s->deps_.credentials; }(self));
}

asio::awaitable<std::vector<CommandResult>> RelayClient::queuedCommandResults() {
    auto self = shared_from_this();
    co_return co_await onActor([](std::shared_ptr<RelayClient> s) -> asio::awaitable<std::vector<CommandResult>> {
        co_return std::vector<CommandResult>(s->outbox_.begin(), s->outbox_.end());
    }(self));
}

asio::awaitable<void> RelayClient::handOver(std::shared_ptr<RelayClient> next) {
    return onActor(handOverHere(std::move(next)));
}

asio::awaitable<void> RelayClient::handOverHere(std::shared_ptr<RelayClient> next) {
    if (!next || next.get() == this) co_return;
    std::vector<CommandResult> results(outbox_.begin(), outbox_.end());
    outbox_.clear();
    successor_ = next;
    co_await next->takeOver(std::move(results), next->intake_->ledger() == intake_->ledger()
                                                    ? std::map<std::string, Clock::WallTime>{}
                                                    : intake_->ledger()->entries());
}

asio::awaitable<void> RelayClient::takeOver(std::vector<CommandResult> results, std::map<std::string, Clock::WallTime> ids) {
    auto self = shared_from_this();
    co_await onActor([](std::shared_ptr<RelayClient> s, std::vector<CommandResult> r,
                        std::map<std::string, Clock::WallTime> i) -> asio::awaitable<void> {
        // The predecessor's results are older than anything held here.
        s->outbox_.insert(s->outbox_.begin(), r.begin(), r.end());
        s->trimOutbox();
        for (auto& [id, at] : i) s->intake_->ledger()->remember(id, at, {s->clock().now(), s->clock().steadyNow()});
        co_return;
    }(self, std::move(results), std::move(ids)));
}

asio::awaitable<void> RelayClient::deliver(Event event) { return onActor(deliverHere(std::move(event))); }

asio::awaitable<void> RelayClient::deliverHere(Event event) {
    if (finished_ && carriesResult(event)) {
        if (auto next = successor_.lock()) {
            co_await next->deliver(std::move(event));
            co_return;
        }
    }
    if (!connection_) {
        holdInOutbox(event);
        co_return;
    }
    if (awaitingSnapshot_) {
        buffer(std::move(event));
        co_return;
    }
    Connection conn = connection_;
    // Only a result is kept for a later try; any other event goes without a copy.
    std::optional<CommandResult> result;
    if (const auto* r = event.payload<CommandResult>()) result = *r;
    bool ok = co_await send(std::move(event), conn);
    if (!ok && result) holdInOutbox(std::move(*result));
}

void RelayClient::buffer(Event event) {
    if (pendingEvents_.size() >= options_.pendingEventLimit) {
        auto victim = std::find_if(pendingEvents_.begin(), pendingEvents_.end(),
                                   [](const Event& e) { return !carriesResult(e); });
        if (victim != pendingEvents_.end()) {
            log().warning("等待快照时积压的事件太多，丢弃最旧的：", logPublic(kindText(*victim)));
            pendingEvents_.erase(victim);
        } else if (carriesResult(event)) {
            holdInOutbox(event);
            return;
        } else {
            log().warning("等待快照时积压的事件太多，丢弃：", logPublic(kindText(event)));
            return;
        }
    }
    pendingEvents_.push_back(std::move(event));
}

// ---- tasks -----------------------------------------------------------------------------------

asio::awaitable<void> RelayClient::runTask(std::shared_ptr<RelayClient> self, std::shared_ptr<Channel<int>> ended) {
    struct Signal {
        std::shared_ptr<Channel<int>> channel;
        ~Signal() { channel->close(); }  // also when the loop ends by cancellation
    } signal{std::move(ended)};
    co_await self->run();
}

asio::awaitable<void> RelayClient::forwardTask(std::weak_ptr<RelayClient> weak, std::unique_ptr<EventStream> stream) {
    for (;;) {
        std::optional<Event> event = co_await stream->next();
        if (!event) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->deliverHere(std::move(*event));
    }
}

asio::awaitable<void> RelayClient::pingLoop(std::weak_ptr<RelayClient> weak, Connection conn, double interval, Clock* clock) {
    for (;;) {
        if (co_await isCancelled()) co_return;
        co_await clock->sleepFor(seconds(interval));
        if (co_await isCancelled()) co_return;
        auto ping = pingOnce(weak, conn);
        co_await std::move(ping);
    }
}

asio::awaitable<void> RelayClient::pingSoonTask(std::weak_ptr<RelayClient> weak, Connection conn, double delay, Clock* clock) {
    co_await clock->sleepFor(seconds(delay));
    if (co_await isCancelled()) co_return;
    if (auto self = weak.lock()) self->pingSoonDue_ = false;
    auto ping = pingOnce(weak, std::move(conn));
    co_await std::move(ping);
}

asio::awaitable<void> RelayClient::pingOnce(std::weak_ptr<RelayClient> weak, Connection conn) {
    std::size_t handed = 0;
    if (auto self = weak.lock()) {
        if (self->connection_ != conn || self->pingingOn_ == conn) co_return;
        self->pingingOn_ = conn;
        handed = self->intake_->handedCount();
    } else {
        co_return;
    }
    bool ponged = false;
    std::exception_ptr aborted;
    try {
        co_await conn->ping();
        ponged = true;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) aborted = std::current_exception();
    } catch (...) {
        // a dead connection shows in the receive loop
    }
    auto self = weak.lock();
    if (self && self->pingingOn_ == conn) self->pingingOn_.reset();
    if (aborted) std::rethrow_exception(aborted);
    if (!self || !ponged || self->connection_ != conn) co_return;
    // The relay read the ping after the answers handed over before it.
    self->intake_->handedConfirmed(handed);
    if (self->intake_->handedCount() > 0) self->pingSoon(conn);
}

asio::awaitable<void> RelayClient::helloWatchdog(Connection conn, double timeout, Clock* clock) {
    co_await clock->sleepFor(seconds(timeout));
    log().warning("relay 没有及时发来 hello，断开重连");
    conn->close();
}

// ---- the reconnect loop ----------------------------------------------------------------------

asio::awaitable<void> RelayClient::run() {
    const double initial = options_.initialBackoff;
    double backoff = initial;
    for (;;) {
        if (co_await isCancelled()) co_return;
        if (state_.value == Case::disconnected || state_.value == Case::connected || state_.value == Case::replaced ||
            state_.value == Case::revoked)
            setState(RelayConnectionState::of(Case::connecting));

        SessionOutcome outcome = co_await connectOnce();
        if (co_await isCancelled()) co_return;
        closeConnection();

        double base = backoff;
        switch (outcome.outcome) {
        case Outcome::closed: base = initial; break;
        case Outcome::failed: base = backoff; break;
        case Outcome::incompatible:
            setState(RelayConnectionState::incompatible(outcome.incompatibility));
            base = options_.maxBackoff;
            break;
        case Outcome::awaitingClaim:
            setState(RelayConnectionState::of(Case::awaitingClaim));
            co_await clock().sleepFor(seconds(options_.awaitingClaimRetryInterval));
            if (co_await isCancelled()) co_return;
            backoff = initial;
            continue;
        case Outcome::replaced:
            finished_ = true;
            setState(RelayConnectionState::of(Case::replaced));
            co_return;
        case Outcome::revoked:
            finished_ = true;
            outbox_.clear();
            setState(RelayConnectionState::of(Case::revoked));
            co_return;
        }
        if (co_await isCancelled()) co_return;
        if (state_.value != Case::incompatible && state_.value != Case::disconnected)
            setState(RelayConnectionState::of(Case::disconnected));

        double factor = options_.jitter(options_.backoffJitterLow, options_.backoffJitterHigh);
        double delay = base * factor;
        if (!(delay > 0)) delay = 0;
        co_await clock().sleepFor(seconds(delay));
        if (co_await isCancelled()) co_return;
        backoff = std::min(base * 2, options_.maxBackoff);
    }
}

asio::awaitable<RelayClient::SessionOutcome> RelayClient::connectOnce() {
    auto url = deps_.credentials.relaySessionURL();
    if (!url) co_return SessionOutcome{Outcome::failed};
    auto headers = deps_.credentials.authHeaders();

    Connection conn;
    try {
        conn = co_await deps_.transport->connect(url->text, headers);
    } catch (const WebSocketHandshakeFailed& e) {
        if (e.status == 412) co_return SessionOutcome{Outcome::incompatible, ProtocolIncompatibility::appOutdated};
        if (e.status == 409) co_return SessionOutcome{Outcome::awaitingClaim};
        if (e.status == 401) co_return SessionOutcome{Outcome::revoked};
        co_return SessionOutcome{Outcome::failed};
    } catch (const ProtocolIncompatibilityError& e) {
        co_return SessionOutcome{Outcome::incompatible, e.verdict};
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return SessionOutcome{Outcome::failed};
    } catch (...) {
        co_return SessionOutcome{Outcome::failed};
    }
    if (co_await isCancelled()) {
        conn->close();
        co_return SessionOutcome{Outcome::closed};
    }
    if (options_.minClientProtocol) {
        auto verdict = ProtocolVersion::classify(101, conn->relayProtocolVersion(), ProtocolVersion::clientMinimumRelayVersion);
        if (verdict) {
            log().error("Relay 太旧：要求手机版本的电脑需要 Relay ≥ ", logPublic(ProtocolVersion::clientMinimumRelayVersion));
            conn->close();
            co_return SessionOutcome{Outcome::incompatible, *verdict};
        }
    }

    connection_ = conn;
    awaitingSnapshot_ = true;
    startPinging(conn);

    try {
        co_await conn->send(readyFrameText());
    } catch (...) {
        co_return SessionOutcome{Outcome::closed};
    }

    if (!deps_.credentials.pairKeyBytes()) {
        HelloOutcome hello = co_await handleHello(conn);
        if (hello == HelloOutcome::unusable) co_return SessionOutcome{Outcome::revoked};
        if (hello == HelloOutcome::ended) co_return SessionOutcome{Outcome::closed};
    }
    if (co_await isCancelled() || connection_ != conn) co_return SessionOutcome{Outcome::closed};
    setState(RelayConnectionState::of(Case::connected));

    Snapshot snapshot;
    if (deps_.snapshots) snapshot = co_await deps_.snapshots->relaySnapshot();
    if (co_await isCancelled() || connection_ != conn) co_return SessionOutcome{Outcome::closed};

    co_await send(Event::makeSnapshot(std::move(snapshot)), conn);
    co_await flushOutbox(conn);
    co_await answerAgain(conn);
    while (!pendingEvents_.empty() && connection_ == conn) {
        Event event = std::move(pendingEvents_.front());
        pendingEvents_.pop_front();
        bool ok = co_await send(event, conn);
        if (!ok && carriesResult(event)) holdInOutbox(event);
    }
    if (connection_ == conn) awaitingSnapshot_ = false;

    co_return co_await serveCommands(conn);
}

asio::awaitable<RelayClient::SessionOutcome> RelayClient::serveCommands(Connection conn) {
    std::exception_ptr failure;
    for (;;) {
        if (co_await isCancelled()) co_return SessionOutcome{Outcome::closed};
        std::string text;
        try {
            text = co_await conn->receive();
        } catch (const WebSocketClosed& e) {
            if (connection_ != conn) co_return SessionOutcome{Outcome::closed};  // closed here (stop)
            if (e.code == replacedCloseCode) co_return SessionOutcome{Outcome::replaced};
            if (e.code == revokedCloseCode) co_return SessionOutcome{Outcome::revoked};
            log().info("relay 连接被关闭：", logPublic(e.code), " ", logPublic(e.reason));
            co_return SessionOutcome{Outcome::closed};
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            log().info("relay 连接断开：", logPublic(describeException(failure)));
            co_return SessionOutcome{Outcome::closed};
        }
        handleCommand(text);
        // Read on only once there is room: a flood waits in the relay, not here; and not at all
        // once the computer is quitting: what was not read is the next session's.
        while (intake_->holdsReading() && connection_ == conn) co_await intake_->roomToRead();
    }
}

asio::awaitable<void> RelayClient::answerAgain(Connection conn) {
    for (auto& answer : intake_->answersAgain()) {
        if (connection_ != conn) co_return;
        // One that cannot go now is answered at the next connection.
        if (!co_await send(Event::makeCommandResult(std::move(answer)), conn)) co_return;
    }
}

asio::awaitable<RelayClient::HelloOutcome> RelayClient::handleHello(Connection conn) {
    helloWatch_.cancel();
    helloWatch_ = spawnTask(strand(), "relay.hello-deadline", helloWatchdog(conn, options_.helloTimeout, &clock()));
    struct Disarm {
        TaskHandle& task;
        ~Disarm() {
            task.cancel();
            task = {};
        }
    } disarm{helloWatch_};

    for (;;) {
        if (co_await isCancelled()) co_return HelloOutcome::ended;
        std::string text;
        try {
            text = co_await conn->receive();
        } catch (...) {
            co_return HelloOutcome::ended;
        }
        std::optional<RelayHelloFrame> hello;
        try {
            hello = ProtocolJSON::decode<RelayHelloFrame>(text);
        } catch (...) {
            continue;  // commands before the hello are dropped unanswered
        }
        adoptPairId(hello->pairId);
        std::optional<Crypto::Key32> groupKey;
        auto offer = deps_.credentials.offerPrivateKey();
        if (hello->keyEnvelope && offer) {
            try {
                groupKey = KeyEnvelope::open(*hello->keyEnvelope, *offer, deps_.credentials.agentId);
            } catch (...) {
            }
        }
        if (!groupKey) {
            log().error("hello 里没有能解开的组密钥：这份配对是 3.0 之前的，需要重新配对");
            co_return HelloOutcome::unusable;
        }
        deps_.credentials = deps_.credentials.adoptingPairKey(*groupKey);
        if (deps_.observer) deps_.observer->relayGroupKeyAdopted(PairKey(*groupKey));
        co_return HelloOutcome::adopted;
    }
}

std::string RelayClient::readyFrameText() const {
    try {
        return ProtocolJSON::encode(AgentReadyFrame{AgentReadyFrame::FrameType::ready, options_.minClientProtocol});
    } catch (...) {
        return ProtocolJSON::encode(AgentReadyFrame{});
    }
}

void RelayClient::startPinging(Connection conn) {
    pingTask_.cancel();
    pingTask_ = spawnTask(strand(), "relay.ping", pingLoop(weak_from_this(), std::move(conn), options_.pingInterval, &clock()));
}

void RelayClient::closeConnection() {
    if (connection_) connection_->close();
    releaseConnection();
}

asio::awaitable<void> RelayClient::closeConnectionConfirmed() {
    Connection conn = connection_;
    if (!conn) co_return;
    // No frame half sent: each answer that goes out before the close is among those handed over,
    // and those that wait go to the outbox.
    co_await frameOrder_.acquire();
    auto handed = intake_->takeHanded();
    releaseConnection();
    frameOrder_.release();
    double wait = closeAnswerWaitSeconds;
    if (quitting_) {
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - quitAt_;
        wait = std::max(wait, options_.quitCloseSeconds - since.count());
    }
    if (!co_await conn->closeConfirmed(wait)) co_return;
    intake_->confirmed(handed);
}

void RelayClient::pingSoon(Connection conn) {
    if (std::exchange(pingSoonDue_, true)) return;
    pingSoon_ = spawnTask(strand(), "relay.ping-soon",
                          pingSoonTask(weak_from_this(), std::move(conn), options_.answerPingDelay, &clock()));
}

void RelayClient::releaseConnection() {
    pingTask_.cancel();
    pingTask_ = {};
    pingSoon_.cancel();
    pingSoon_ = {};
    pingSoonDue_ = false;
    connection_.reset();
    intake_->connectionReleased();
    awaitingSnapshot_ = false;
    auto pending = std::move(pendingEvents_);
    pendingEvents_.clear();
    for (const auto& event : pending) holdInOutbox(event);
}

void RelayClient::adoptPairId(const std::string& pairId) {
    if (pairId.empty() || deps_.credentials.pairId == pairId) return;
    if (!RelayCredentials::isUsablePairId(pairId)) {
        if (!std::exchange(refusedPairId_, true))
            log().warning("relay 给的 pairId 不像 relay 的 id（", logPublic(static_cast<std::int64_t>(pairId.size())),
                          " 个字符），不用它：", logPublic(pairId));
        return;
    }
    deps_.credentials.pairId = pairId;
    if (deps_.observer) deps_.observer->relayPairIdChanged(pairId);
}

void RelayClient::setState(RelayConnectionState state) {
    if (state == state_) return;
    state_ = state;
    if (deps_.observer) deps_.observer->relayStateChanged(state);
}

// ---- commands in -----------------------------------------------------------------------------

void RelayClient::handleCommand(const std::string& text) {
    auto incoming = classifyRelayMessage(text);
    if (!incoming) return;
    if (auto* hello = std::get_if<RelayHelloFrame>(&*incoming)) {
        adoptPairId(hello->pairId);
        return;
    }
    const SealedCommand& sealed = std::get<RelayFrame>(*incoming).command;
    auto sealer = pairSealer();
    Command command;
    try {
        if (!sealer) throw std::invalid_argument("no pair key");
        command = SealedCommand::open(sealed, sealer->content);
    } catch (...) {
        // The relay chooses this id and how often it comes: the logger cuts it, and the line is rate-limited.
        if (auto skipped = undecodableLines_.admit(clock().steadyNow())) {
            if (*skipped == 0) log().error("命令解不开，丢弃：", logPublic(sealed.id));
            else log().error("命令解不开，丢弃：", logPublic(sealed.id), "（此前还有 ", logPublic(*skipped), " 条没记下）");
        }
        return;
    }

    intake_->take(std::move(command), sealed.id);
}

asio::awaitable<void> RelayClient::acknowledge(std::string id) {
    if (!connection_) co_return;
    Connection conn = connection_;
    co_await frameOrder_.acquire();
    // Unacknowledged, the command comes again to the next start, which does not run it twice.
    if (endingNow_) {
        frameOrder_.release();
        co_return;
    }
    try {
        std::string text = ProtocolJSON::encode(RelayAckFrame{RelayAckFrame::FrameType::ack, {id}});
        co_await conn->send(std::move(text));
    } catch (...) {
        // A lost ack makes the relay deliver again; the repeat is acknowledged and not run.
    }
    frameOrder_.release();
}

asio::awaitable<void> RelayClient::answer(CommandResult result) {
    co_await deliverHere(Event::makeCommandResult(std::move(result)));
}

asio::awaitable<void> RelayClient::answerFromTask(CommandResult result) {
    co_await deliver(Event::makeCommandResult(std::move(result)));
}

const PairSealer* RelayClient::pairSealer() const {
    const auto& text = deps_.credentials.pairKey;
    if (!text) return nullptr;
    // Asked for each event: the key's text is decoded again only when it changed.
    if (sealer_ && sealer_->first == *text) return &sealer_->second;
    auto key = deps_.credentials.pairKeyBytes();
    if (!key) return nullptr;
    sealer_.emplace(*text, PairSealer(PairKey(*key)));
    return &sealer_->second;
}

// ---- events out ------------------------------------------------------------------------------

asio::awaitable<bool> RelayClient::send(Event event, Connection conn) {
    const std::string_view kind = kindText(event);
    auto sealer = pairSealer();
    if (!sealer) {
        log().error("没有组密钥，丢弃事件：", logPublic(kind));
        co_return true;
    }
    if (const auto* snapshot = event.payload<Snapshot>();
        snapshot && !snapshot->agents.empty() && !snapshot->agents.front().name.empty())
        agentName_ = snapshot->agents.front().name;
    if (auto* notify = event.payload<Notify>(); notify && !notify->agentName) notify->agentName = agentName_;

    std::optional<CommandResult> answered;
    if (const auto* result = event.payload<CommandResult>()) answered = *result;

    // The place in line is taken before anything waits; a big event is then sealed elsewhere
    // while the main context goes on, and the frames after it wait their turn.
    co_await frameOrder_.acquire();
    if (conn != connection_ || endingNow_) {
        // Closed meanwhile: what goes now might reach the relay without being counted as handed over.
        frameOrder_.release();
        co_return false;
    }
    std::string text;
    std::optional<std::string> failure;
    try {
        // Only a big event is worth the hand-over to the sealing threads.
        if (options_.sealing && RelayEventSealing::isBig(event)) {
            auto sealing = options_.sealing->frameText(std::move(event), deps_.credentials.agentId, *sealer);
            text = co_await std::move(sealing);
        } else text = relayEventFrameText(event, deps_.credentials.agentId, *sealer);
    } catch (...) {
        frameOrder_.release();
        log().error("事件编码失败，丢弃：", logPublic(kind));
        co_return true;
    }
    try {
        co_await conn->send(std::move(text));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    frameOrder_.release();
    if (failure) {
        log().info("发往 relay 失败（", logPublic(kind), "）：", logPublic(*failure));
        co_return false;
    }
    // On its way; on record as answered once the relay is known to have read it.
    if (answered && conn == connection_) {
        intake_->handed(*answered);
        pingSoon(conn);
    }
    co_return true;
}

void RelayClient::holdInOutbox(const Event& event) {
    if (const auto* result = event.payload<CommandResult>()) holdInOutbox(*result);
}

void RelayClient::holdInOutbox(CommandResult result) {
    outbox_.push_back(std::move(result));
    trimOutbox();
}

void RelayClient::trimOutbox() {
    while (outbox_.size() > outboxLimit) {
        log().warning("outbox 已满（上限 ", logPublic(static_cast<std::int64_t>(outboxLimit)), "），丢弃最旧的 commandResult：",
                      logPublic(outbox_.front().commandId));
        outbox_.pop_front();
    }
}

asio::awaitable<void> RelayClient::flushOutbox(Connection conn) {
    if (outbox_.empty()) co_return;
    std::vector<CommandResult> taken(outbox_.begin(), outbox_.end());
    outbox_.clear();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        bool ok = co_await send(Event::makeCommandResult(taken[i]), conn);
        if (!ok) {
            outbox_.insert(outbox_.begin(), taken.begin() + static_cast<std::ptrdiff_t>(i), taken.end());
            trimOutbox();
            co_return;
        }
    }
}

}  // namespace wendro
