#include "WendroConnectors/Dsh/DshWebLink.hpp"

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <stdexcept>

namespace wendro {

namespace {

const PlatformLogger& dshLog() { return logger("dsh"); }

Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

std::string reasonOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DshWebError& web) {
        return web.summary();
    } catch (...) {
        return "other";
    }
}

bool isUnauthorized(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DshWebError& web) {
        return web.kind() == DshWebError::Kind::unauthorized;
    } catch (...) {
        return false;
    }
}

asio::awaitable<void> cancelStream(std::shared_ptr<DshWebMux> mux, std::string streamId) {
    co_await mux->cancel(std::move(streamId));
}

// Holds the multiplexer until its teardown has ended.
asio::awaitable<void> tearDown(std::shared_ptr<DshWebMux> mux) { co_await mux->teardown(); }

}  // namespace

struct DshWebLink::Attempt {
    DoneSignal done;
};

// A follow's task: ended by cancelling its stream at the host, which ends the stream here too.
struct DshWebLink::Follow {
    std::uint64_t token = 0;
    bool cancelled = false;
    std::shared_ptr<DshWebMux> mux;
    std::optional<std::string> streamId;

    void cancel(const asio::any_io_executor& executor) {
        if (cancelled) return;
        cancelled = true;
        // One message on its own: nothing waits for the host to take the cancel.
        if (mux && streamId) asio::co_spawn(executor, cancelStream(mux, *streamId), asio::detached);
    }
};

std::shared_ptr<DshWebLink> DshWebLink::make(Dependencies dependencies, std::weak_ptr<DshWebLinkOwner> owner) {
    if (!dependencies.clock) throw std::invalid_argument("the web-host link needs a clock");
    return std::make_shared<DshWebLink>(std::move(dependencies), std::move(owner));
}

DshWebLink::DshWebLink(Dependencies dependencies, std::weak_ptr<DshWebLinkOwner> owner)
    : executor_(std::move(dependencies.executor)), home_(std::move(dependencies.home)), http_(std::move(dependencies.http)),
      webSocket_(std::move(dependencies.webSocket)), listing_(std::move(dependencies.listing)),
      loadSecret_(std::move(dependencies.loadSecret)), pool_(std::move(dependencies.pool)), clock_(*dependencies.clock),
      timing_(dependencies.timing), owner_(std::move(owner)) {}

DshWebLink::~DshWebLink() {
    for (auto& [id, follow] : follows_) follow->cancel(executor_);
    for (auto& [id, timer] : settleTimers_) {
        *timer.second = true;
        timer.first.cancel();
    }
    // A destructor cannot wait for the teardown, which ends on its own; it holds the multiplexer,
    // which may have no other owner once this link is gone.
    if (web_) asio::co_spawn(executor_, tearDown(web_->mux), asio::detached);
}

bool DshWebLink::allowed() const {
    auto owned = owner();
    return owned && owned->webLinkAllowed();
}

// --- the link ----------------------------------------------------------------------------------

asio::awaitable<void> DshWebLink::ensureWebLink() {
    while (auto attempt = connecting_) co_await attempt->done.wait();
    if (web_ || !allowed()) co_return;
    auto attempt = std::make_shared<Attempt>();
    connecting_ = attempt;
    // Awaited through attempt->done just below; it holds the link weakly.
    asio::co_spawn(executor_, runAttempt(weak_from_this(), attempt), asio::detached);
    co_await attempt->done.wait();
}

asio::awaitable<void> DshWebLink::runAttempt(std::weak_ptr<DshWebLink> weak, std::shared_ptr<Attempt> attempt) {
    if (auto self = weak.lock()) {
        try {
            co_await self->connectWeb();
        } catch (...) {
            // An attempt never fails its waiters: what it could not do, the next tick tries again.
        }
        if (self->connecting_ == attempt) self->connecting_.reset();
    }
    attempt->done.finish();
}

asio::awaitable<std::vector<DshWebInstance>> DshWebLink::findHosts() {
    auto listing = listing_;
    auto job = [home = home_, listing] { return DshWebLocator::locate(home, *listing); };
    if (pool_) co_return co_await pool_->run(std::move(job));
    co_return job();
}

asio::awaitable<void> DshWebLink::connectWeb() {
    if (web_ || !allowed()) co_return;
    const auto hosts = co_await findHosts();
    if (hosts.empty()) {
        webAuthProblem_.reset();
        co_return;
    }
    const auto secret = loadSecret_ ? loadSecret_(home_) : std::nullopt;
    if (!secret) {
        webAuthProblem_ = std::string(secretProblem);
        nextConnectAttempt_ = now() + seconds(timing_.authRetry);
        co_return;
    }
    bool refused = false;
    for (const auto& host : hosts) {
        for (int port : host.ports) {
            const auto result = co_await attachWeb(port, host.pid, host.isDesktopHost, *secret);
            if (result == AttachResult::attached) {
                webAuthProblem_.reset();
                co_return;
            }
            if (result == AttachResult::unauthorized) {
                if (web_) co_return;
                refused = true;
            }
        }
    }
    if (refused) {
        webAuthProblem_ = std::string(refusedProblem);
        nextConnectAttempt_ = now() + seconds(timing_.authRetry);
    }
}

asio::awaitable<DshWebLink::AttachResult> DshWebLink::attachWeb(int port, std::int32_t pid, bool isDesktopHost,
                                                                DshWebSecret secret) {
    Clock* clock = &clock_;
    auto client = std::make_shared<const DshWebClient>(DshWebEndpoint{port}, secret, http_, [clock] { return clock->now(); });
    auto mux = DshWebMux::create(
        executor_, client->endpoint(), [client] { return client->cookie(); }, webSocket_);

    std::exception_ptr failure;
    try {
        co_await mux->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return isUnauthorized(failure) ? AttachResult::unauthorized : AttachResult::failed;

    std::shared_ptr<DshWebStream> events;
    try {
        events = co_await mux->open("$events", JSONValue(JSONValue::Object{}));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await mux->teardown();
        co_return AttachResult::failed;
    }

    const std::uint64_t generation = ++webGeneration_;
    auto ready = OneShotContinuation<std::string>::create();
    spawnTask(executor_, "dsh.web.events", readEvents(weak_from_this(), std::move(events), generation, ready));
    auto expire = [ready] { ready->resumeThrowing(DshWebError::timeout()); };

    std::string clientId;
    try {
        clientId = co_await valueWithin(ready, seconds(timing_.readyTimeout), *clock, std::move(expire));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || generation != webGeneration_ || web_ || !allowed()) {
        co_await mux->teardown();
        co_return AttachResult::failed;
    }

    web_ = Link{generation, pid, client, mux, std::move(clientId), isDesktopHost};
    DshWebMux::OnClose onClose = std::bind(&DshWebLink::closeCallback, weak_from_this(), generation);
    co_await mux->setOnClose(std::move(onClose));

    std::vector<DshWebSessionSummary> list;
    try {
        list = co_await client->listSessions();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await webLinkClosed(generation);
        co_return isUnauthorized(failure) ? AttachResult::unauthorized : AttachResult::failed;
    }
    if (!web_ || web_->generation != generation || !allowed()) co_return AttachResult::failed;

    lastPing_ = now();
    dshLog().info("connected to dsh web on port ", logPublic(port));
    applyWebSessionList(list);
    auto owned = owner();
    if (!owned) co_return AttachResult::failed;
    owned->adoptWebSessionList();
    for (const auto& id : std::vector<std::string>(webRunning_.begin(), webRunning_.end())) ensureFollow(id);
    co_await owned->publishAllSessions();
    co_await owned->refreshHealth();
    co_return AttachResult::attached;
}

asio::awaitable<void> DshWebLink::closeCallback(std::weak_ptr<DshWebLink> weak, std::uint64_t generation) {
    if (auto self = weak.lock()) co_await self->webLinkClosed(generation);
}

asio::awaitable<void> DshWebLink::readEvents(std::weak_ptr<DshWebLink> weak, std::shared_ptr<DshWebStream> stream,
                                             std::uint64_t generation,
                                             std::shared_ptr<OneShotContinuation<std::string>> ready) {
    for (;;) {
        std::optional<JSONValue> item;
        try {
            item = co_await stream->next();
        } catch (...) {
        }
        auto self = weak.lock();
        if (!self) co_return;
        if (!item) break;
        auto frame = DshEventsFrame::decode(*item);
        if (auto* readyFrame = std::get_if<DshEventsFrame::Ready>(&frame.value)) {
            ready->resumeReturning(readyFrame->clientId);
            continue;
        }
        co_await self->handleEventsFrame(std::move(frame), generation);
    }
    ready->resumeThrowing(DshWebError::disconnected());
    if (auto self = weak.lock()) co_await self->webLinkClosed(generation);
}

asio::awaitable<void> DshWebLink::refreshWebSessions() {
    if (!web_) co_return;
    const Link link = *web_;
    lastListRefresh_ = now();
    std::vector<DshWebSessionSummary> list;
    std::exception_ptr failure;
    try {
        list = co_await link.client->listSessions();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (!web_ || web_->generation != link.generation) co_return;
        applyWebSessionList(list);
        for (const auto& id : std::vector<std::string>(webRunning_.begin(), webRunning_.end())) ensureFollow(id);
        if (auto owned = owner()) co_await owned->publishAllSessions();
        co_return;
    }
    if (isUnauthorized(failure)) {
        webAuthProblem_ = std::string(refusedProblem);
        co_await webLinkClosed(link.generation);
        co_return;
    }
    dshLog().error("dsh session/list failed: ", logPublic(reasonOf(failure)));
}

void DshWebLink::applyWebSessionList(const std::vector<DshWebSessionSummary>& list) {
    lastListRefresh_ = now();
    webSessions_.clear();
    webRunning_.clear();
    for (const auto& summary : list) {
        if (!webSessions_.emplace(summary.sessionId, summary).second) continue;
        if (summary.running) webRunning_.insert(summary.sessionId);
    }
}

asio::awaitable<void> DshWebLink::webLinkClosed(std::uint64_t generation) {
    if (!web_ || web_->generation != generation) co_return;
    const Link link = *web_;
    web_.reset();
    const auto claims = clearWebState();
    co_await link.mux->teardown();
    dshLog().info("dsh web connection closed");
    releaseClaims(claims);
    auto owned = owner();
    if (!owned || !owned->webLinkAllowed()) co_return;
    co_await owned->scanLocalSessions();
    co_await owned->publishAllSessions();
    co_await owned->refreshHealth();
}

asio::awaitable<void> DshWebLink::disconnectWeb() {
    ++webGeneration_;
    const std::optional<Link> link = std::exchange(web_, std::nullopt);
    const auto claims = clearWebState();
    if (link) co_await link->mux->teardown();
    releaseClaims(claims);
}

std::set<std::string> DshWebLink::clearWebState() {
    for (auto& [id, follow] : std::exchange(follows_, {})) follow->cancel(executor_);
    for (auto& [id, timer] : std::exchange(settleTimers_, {})) {
        *timer.second = true;
        timer.first.cancel();
    }
    webRunning_.clear();
    webSessions_.clear();
    pending_.clear();
    expecting_.clear();
    if (auto owned = owner())
        for (auto& [id, state] : owned->liveStates()) state.running = false;
    return std::exchange(claimed_, {});
}

void DshWebLink::releaseClaims(const std::set<std::string>& claims) {
    auto owned = owner();
    if (!owned) return;
    for (const auto& taskId : claims)
        if (!claimed_.contains(taskId)) owned->releaseLiveOwnership(taskId);
}

// --- live events -------------------------------------------------------------------------------

asio::awaitable<void> DshWebLink::handleEventsFrame(DshEventsFrame frame, std::uint64_t generation) {
    if (!web_ || web_->generation != generation) co_return;
    auto owned = owner();
    if (!owned) co_return;
    if (auto* emit = std::get_if<DshEventsFrame::Emit>(&frame.value)) {
        co_await applySessionEmit(std::move(emit->emit));
    } else if (auto* waterfall = std::get_if<DshEventsFrame::Waterfall>(&frame.value)) {
        if (std::holds_alternative<DshWaterfall::Other>(waterfall->waterfall.request)) co_return;
        const std::string sessionId = waterfall->waterfall.sessionId;
        pending_.insert_or_assign(sessionId, std::move(waterfall->waterfall));
        ensureFollow(sessionId);
        co_await owned->publishLiveSession(sessionId);
    } else if (auto* cancel = std::get_if<DshEventsFrame::Cancel>(&frame.value)) {
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const auto& entry) { return entry.second.eventId == cancel->eventId; });
        if (it == pending_.end()) co_return;
        const std::string sessionId = it->first;
        pending_.erase(it);
        co_await owned->publishLiveSession(sessionId);
        co_await owned->publishSession(sessionId, false);
    }
}

asio::awaitable<void> DshWebLink::applySessionEmit(DshSessionEmit emit) {
    auto owned = owner();
    if (!owned) co_return;
    if (auto* added = std::get_if<DshSessionEmit::Added>(&emit.value)) {
        const std::string id = added->summary.sessionId;
        const bool running = added->summary.running;
        webSessions_.insert_or_assign(id, std::move(added->summary));
        if (running) {
            webRunning_.insert(id);
            ensureFollow(id);
        }
        co_await owned->publishAllSessions();
    } else if (auto* removed = std::get_if<DshSessionEmit::Removed>(&emit.value)) {
        const std::string id = removed->sessionId;
        webSessions_.erase(id);
        webRunning_.erase(id);
        pending_.erase(id);
        expecting_.erase(id);
        if (claimed_.contains(dshTaskId(id))) co_await owned->publishSession(id, true);
        else co_await owned->publishAllSessions();
    } else if (auto* status = std::get_if<DshSessionEmit::Status>(&emit.value)) {
        const std::string id = status->sessionId;
        expecting_.erase(id);
        if (status->running) {
            webRunning_.insert(id);
            cancelSettle(id);
            markRunning(id);
            ensureFollow(id);
            co_await owned->publishLiveSession(id);
        } else {
            webRunning_.erase(id);
            auto& live = owned->liveStates();
            if (auto it = live.find(id); it != live.end() && it->second.running && !it->second.turnEnd) {
                scheduleSettle(id, timing_.settleGrace);
                co_return;
            }
            co_await owned->publishSession(id, true);
        }
    } else if (auto* activity = std::get_if<DshSessionEmit::Activity>(&emit.value)) {
        if (!webSessions_.contains(activity->sessionId)) co_await refreshWebSessions();
    }
}

void DshWebLink::ensureFollow(const std::string& sessionId) {
    if (follows_.contains(sessionId) || !web_) return;
    if (webRunning_.contains(sessionId)) markRunning(sessionId);
    auto follow = std::make_shared<Follow>();
    follow->token = ++nextFollowToken_;
    follow->mux = web_->mux;
    follows_[sessionId] = follow;
    spawnTask(executor_, "dsh.web.follow", runFollow(weak_from_this(), *web_, sessionId, follow->token, follow));
}

asio::awaitable<void> DshWebLink::runFollow(std::weak_ptr<DshWebLink> weak, Link link, std::string sessionId,
                                            std::uint64_t token, std::shared_ptr<Follow> follow) {
    std::shared_ptr<DshWebStream> stream;
    try {
        stream = co_await link.mux->follow(sessionId, followMessages);
    } catch (...) {
    }
    if (stream) {
        follow->streamId = stream->id();
        // Cancelled while the stream opened: it goes at once.
        if (follow->cancelled) co_await link.mux->cancel(stream->id());
        for (;;) {
            std::optional<JSONValue> item;
            try {
                item = co_await stream->next();
            } catch (...) {
            }
            if (!item) break;
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->handleFollowFrame(sessionId, DshFollowFrame::decode(*item), link.generation, token);
        }
    }
    if (auto self = weak.lock()) co_await self->followEnded(sessionId, token);
}

asio::awaitable<void> DshWebLink::followEnded(std::string sessionId, std::uint64_t token) {
    auto it = follows_.find(sessionId);
    if (it == follows_.end() || it->second->token != token) co_return;
    follows_.erase(it);
    if (webRunning_.contains(sessionId)) co_return;
    if (auto owned = owner()) co_await owned->publishSession(sessionId, true);
}

void DshWebLink::markRunning(const std::string& sessionId) {
    auto owned = owner();
    if (!owned) return;
    auto& state = owned->liveStates()[sessionId];
    state.running = true;
    state.turnEnd.reset();
}

asio::awaitable<void> DshWebLink::handleFollowFrame(std::string sessionId, DshFollowFrame frame, std::uint64_t generation,
                                                    std::uint64_t token) {
    if (!web_ || web_->generation != generation) co_return;
    auto follow = follows_.find(sessionId);
    if (follow == follows_.end() || follow->second->token != token) co_return;
    if (std::holds_alternative<DshFollowFrame::Other>(frame.value)) co_return;
    auto owned = owner();
    if (!owned) co_return;
    auto& live = owned->liveStates();
    const auto found = live.find(sessionId);
    const DshLiveState prev = found == live.end() ? DshLiveState{} : found->second;
    DshLiveState state = prev;
    std::vector<std::string> decided;
    if (auto* snapshot = std::get_if<DshFollowFrame::Snapshot>(&frame.value)) {
        for (const auto& event : snapshot->events)
            if (auto callId = state.apply(event)) decided.push_back(std::move(*callId));
        state.running = DshTranscriptParser::hasOpenTurn(snapshot->events) || webRunning_.contains(sessionId);
    } else if (auto* event = std::get_if<DshFollowFrame::Event>(&frame.value)) {
        if (auto callId = state.apply(event->event)) decided.push_back(std::move(*callId));
    }
    live[sessionId] = state;
    const bool changed = state != prev;

    auto waiting = pending_.find(sessionId);
    if (waiting != pending_.end()) {
        const auto* approval = std::get_if<DshWaterfall::Approval>(&waiting->second.request);
        const bool decidedHere = approval && approval->callId &&
                                 std::find(decided.begin(), decided.end(), *approval->callId) != decided.end();
        if (decidedHere || (!state.running && prev.running)) {
            pending_.erase(waiting);
            co_await publish(sessionId, state.running);
            co_return;
        }
    }
    if (changed) co_await publish(sessionId, state.running);
}

asio::awaitable<void> DshWebLink::publish(const std::string& sessionId, bool running) {
    auto owned = owner();
    if (!owned) co_return;
    co_await owned->publishLiveSession(sessionId);
    if (!running) co_await owned->publishSession(sessionId, false);
}

void DshWebLink::scheduleSettle(const std::string& sessionId, double delay) {
    cancelSettle(sessionId);
    auto cancelled = std::make_shared<bool>(false);
    auto settle = [sessionId, cancelled](DshWebLink& self) { return settleNow(self.shared_from_this(), sessionId, cancelled); };
    TaskHandle task = spawnTask(executor_, "dsh.web.settle",
                                callLater(weak_from_this(), clock_, seconds(delay), std::move(settle)));
    settleTimers_[sessionId] = {std::move(task), std::move(cancelled)};
}

asio::awaitable<void> DshWebLink::settleNow(std::shared_ptr<DshWebLink> self, std::string sessionId,
                                            std::shared_ptr<bool> cancelled) {
    if (*cancelled) co_return;
    // From here the settle runs to its end, whoever cancels the timer meanwhile.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (auto it = self->settleTimers_.find(sessionId); it != self->settleTimers_.end() && it->second.second == cancelled)
        self->settleTimers_.erase(it);
    if (auto owned = self->owner()) co_await owned->settle(sessionId);
}

void DshWebLink::cancelSettle(const std::string& sessionId) {
    auto it = settleTimers_.find(sessionId);
    if (it == settleTimers_.end()) return;
    *it->second.second = true;
    it->second.first.cancel();
    settleTimers_.erase(it);
}

void DshWebLink::cancelFollow(const std::string& sessionId) {
    auto it = follows_.find(sessionId);
    if (it == follows_.end()) return;
    it->second->cancel(executor_);
    follows_.erase(it);
}

asio::awaitable<void> DshWebLink::answerWaterfall(DshWaterfall waterfall, Link link, bool allow) {
    co_await link.client->resolve(link.clientId, waterfall.eventId, JSONValue(allow ? "allowed-once" : "rejected"));
    co_await dropPending(waterfall.sessionId, waterfall.eventId);
}

asio::awaitable<void> DshWebLink::dropPending(const std::string& sessionId, const std::string& eventId) {
    auto it = pending_.find(sessionId);
    if (it == pending_.end() || it->second.eventId != eventId) co_return;
    pending_.erase(it);
    if (auto owned = owner()) co_await owned->publishLiveSession(sessionId);
}

}  // namespace wendro
