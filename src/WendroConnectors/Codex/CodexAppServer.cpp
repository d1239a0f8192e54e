#include "WendroConnectors/Codex/CodexAppServer.hpp"

#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectors/Codex/CodexApproval.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger("codexappserver"); }

// Why the process ended, as its last line of error output said, for the log line.
std::string reasonSuffix(const CodexProcessExit& exit) { return exit.reason ? "：" + *exit.reason : std::string(); }

Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(0.0, value)));
}

// Methods on a thread that make this side its driver.
bool drivesThread(std::string_view method) {
    return method == "thread/resume" || method == "turn/start" || method == "turn/steer" || method == "turn/interrupt";
}

template <class T>
void eraseAll(std::vector<T>& list, const T& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// One generation: a process and the state of its handshake.
struct CodexAppServer::Live {
    struct Handshake {
        bool done = false;
        std::exception_ptr error;
        std::vector<std::shared_ptr<OneShotContinuation<void>>> waiters;

        void finish(std::exception_ptr outcome) {
            done = true;
            error = std::move(outcome);
            for (auto& waiter : waiters) {
                if (error) {
                    waiter->resumeThrowing(error);
                } else {
                    waiter->resumeReturning();
                }
            }
            waiters.clear();
        }
    };

    std::int64_t generation = 0;
    std::shared_ptr<CodexProcessHandle> handle;
    std::shared_ptr<Handshake> handshake = std::make_shared<Handshake>();
    std::optional<Clock::SteadyTime> readyAt;
    bool stopped = false;
    // Its read loop, handshake, resume and declines, which stop() awaits.
    JobGroup jobs;
};

// --- the events stream -------------------------------------------------------------------

CodexEventStream::~CodexEventStream() {
    if (onEnd_) onEnd_();
}

asio::awaitable<std::optional<CodexAppServerEvent>> CodexEventStream::next() { return channel_->receive(); }

// --- construction ------------------------------------------------------------------------

std::shared_ptr<CodexAppServer> CodexAppServer::create(const asio::any_io_executor& executor,
                                                       std::shared_ptr<CodexProcessLauncher> launcher,
                                                       Configuration configuration, Clock& clock) {
    return std::make_shared<CodexAppServer>(executor, std::move(launcher), std::move(configuration), clock);
}

CodexAppServer::CodexAppServer(const asio::any_io_executor& executor, std::shared_ptr<CodexProcessLauncher> launcher,
                               Configuration configuration, Clock& clock)
    : Actor(executor), launcher_(std::move(launcher)), configuration_(std::move(configuration)), clock_(&clock),
      nextRestartDelay_(configuration_.restartDelay) {}

CodexAppServer::~CodexAppServer() {
    if (restartSignal_) restartSignal_->emit(asio::cancellation_type::terminal);
    inFlight_.stopDeadlines();
    if (live_) live_->handle->terminate();
    if (eventChannel_) eventChannel_->close();
}

// --- public operations, each hopping onto the strand ----------------------------------------

namespace {

template <class Self, class Body>
auto onServer(const Self& self, Body body) {
    return asio::co_spawn(self->strand(), std::move(body), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::unique_ptr<CodexEventStream>> CodexAppServer::events() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<std::unique_ptr<CodexEventStream>> {
        const std::uint64_t subscription = ++self->eventSubscription_;
        if (self->eventChannel_) self->eventChannel_->close();
        self->eventChannel_ = std::make_shared<Channel<CodexAppServerEvent>>(maxBufferedEvents, ChannelOverflow::dropOldest);
        std::weak_ptr<CodexAppServer> weak = self;
        auto onEnd = [weak, subscription] {
            if (auto server = weak.lock()) {
                asio::post(server->strand(), [weak, subscription] {
                    if (auto s = weak.lock()) s->subscriberEnded(subscription);
                });
            }
        };
        co_return std::unique_ptr<CodexEventStream>(new CodexEventStream(self->eventChannel_, std::move(onEnd)));
    };
    return onServer(this, body(shared_from_this()));
}

void CodexAppServer::subscriberEnded(std::uint64_t subscription) {
    if (eventSubscription_ == subscription) eventChannel_.reset();
}

asio::awaitable<void> CodexAppServer::start() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<void> {
        if (self->active_) co_return;
        self->active_ = true;
        self->nextRestartDelay_ = self->configuration_.restartDelay;
        self->launch();
    };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<void> CodexAppServer::stop() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<void> {
        self->active_ = false;
        self->cancelRestart();
        if (auto live = std::exchange(self->live_, nullptr)) {
            live->stopped = true;
            live->handle->terminate();
        }
        self->failInFlight(CodexAppServerError(CodexAppServerError::Reason::notRunning, "Codex app-server 已停止"));
        self->serverRequests_.clear();
        self->serverRequestOrder_.clear();
        self->fileChangeCache_.clear();
        self->fileChangeOrder_.clear();
        self->pendingResumes_.clear();
        // A reader ends with its process's output, a handshake or resume with the requests failed
        // above; an older generation may still be waiting for its process's exit.
        std::vector<std::shared_ptr<Live>> ending;
        for (const auto& weak : self->generations_) {
            if (auto old = weak.lock()) ending.push_back(std::move(old));
        }
        for (const auto& old : ending) co_await old->jobs.allEnded();
    };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<bool> CodexAppServer::isRunning() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<bool> { co_return self->live_ != nullptr; };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<std::int64_t> CodexAppServer::currentGeneration() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<std::int64_t> { co_return self->generation_; };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<void> CodexAppServer::awaitReady() { return onActor(awaitReadyHere()); }

asio::awaitable<JSONValue> CodexAppServer::request(std::string method, std::optional<JSONValue> params,
                                                   std::optional<double> timeout) {
    return onActor(requestHere(std::move(method), std::move(params), timeout));
}

asio::awaitable<void> CodexAppServer::notify(std::string method, std::optional<JSONValue> params) {
    return onActor(notifyHere(std::move(method), std::move(params)));
}

asio::awaitable<void> CodexAppServer::respond(std::string key, JSONValue result) {
    CodexOutgoingMessage message = CodexOutgoingMessage::response(CodexRequestID::number(0), std::move(result));
    return onActor(respondHere(std::move(key), std::move(message)));
}

asio::awaitable<void> CodexAppServer::respondWithError(std::string key, std::int64_t code, std::string message) {
    CodexOutgoingMessage failure = CodexOutgoingMessage::failure(CodexRequestID::number(0), code, std::move(message));
    return onActor(respondHere(std::move(key), std::move(failure)));
}

asio::awaitable<std::optional<CodexServerRequest>> CodexAppServer::serverRequest(std::string key) {
    auto body = [](std::shared_ptr<CodexAppServer> self,
                   std::string wanted) -> asio::awaitable<std::optional<CodexServerRequest>> {
        auto found = self->serverRequests_.find(wanted);
        if (found == self->serverRequests_.end()) co_return std::nullopt;
        co_return found->second;
    };
    return onServer(this, body(shared_from_this(), std::move(key)));
}

asio::awaitable<std::vector<CodexServerRequest>> CodexAppServer::pendingServerRequests() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<std::vector<CodexServerRequest>> {
        std::vector<CodexServerRequest> list;
        for (const auto& key : self->serverRequestOrder_) {
            if (auto found = self->serverRequests_.find(key); found != self->serverRequests_.end()) {
                list.push_back(found->second);
            }
        }
        co_return list;
    };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<std::vector<CodexServerRequest>> CodexAppServer::takeServerRequests(std::string threadId,
                                                                                    std::optional<std::string> turnId) {
    auto body = [](std::shared_ptr<CodexAppServer> self, std::string thread,
                   std::optional<std::string> turn) -> asio::awaitable<std::vector<CodexServerRequest>> {
        co_return self->takeServerRequestsHere(thread, turn);
    };
    return onServer(this, body(shared_from_this(), std::move(threadId), std::move(turnId)));
}

asio::awaitable<void> CodexAppServer::removeServerRequest(std::string key) {
    auto body = [](std::shared_ptr<CodexAppServer> self, std::string wanted) -> asio::awaitable<void> {
        self->removeServerRequestHere(wanted);
        co_return;
    };
    return onServer(this, body(shared_from_this(), std::move(key)));
}

namespace {

asio::awaitable<void> updateOnServer(std::shared_ptr<CodexAppServer> self, std::function<void(CodexAppServer&)> change) {
    change(*self);
    co_return;
}

}  // namespace

asio::awaitable<void> CodexAppServer::noteThread(std::string threadId) {
    std::function<void(CodexAppServer&)> change = [threadId](CodexAppServer& s) {
        s.updateThread(threadId, true, std::nullopt);
    };
    return onServer(this, updateOnServer(shared_from_this(), std::move(change)));
}

asio::awaitable<void> CodexAppServer::markThreadRunning(std::string threadId) {
    std::function<void(CodexAppServer&)> change = [threadId](CodexAppServer& s) {
        s.updateThread(threadId, std::nullopt, true);
    };
    return onServer(this, updateOnServer(shared_from_this(), std::move(change)));
}

asio::awaitable<void> CodexAppServer::markThreadIdle(std::string threadId) {
    std::function<void(CodexAppServer&)> change = [threadId](CodexAppServer& s) {
        s.updateThread(threadId, std::nullopt, false);
    };
    return onServer(this, updateOnServer(shared_from_this(), std::move(change)));
}

asio::awaitable<void> CodexAppServer::releaseThread(std::string threadId) {
    std::function<void(CodexAppServer&)> change = [threadId](CodexAppServer& s) { s.releaseThreadHere(threadId); };
    return onServer(this, updateOnServer(shared_from_this(), std::move(change)));
}

asio::awaitable<std::vector<std::string>> CodexAppServer::controlledThreadIDs() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<std::vector<std::string>> {
        co_return self->threadIDs(false);
    };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<std::vector<std::string>> CodexAppServer::runningThreadIDs() {
    auto body = [](std::shared_ptr<CodexAppServer> self) -> asio::awaitable<std::vector<std::string>> {
        co_return self->threadIDs(true);
    };
    return onServer(this, body(shared_from_this()));
}

asio::awaitable<std::optional<CodexAppServer::ThreadState>> CodexAppServer::threadState(std::string threadId) {
    auto body = [](std::shared_ptr<CodexAppServer> self, std::string thread) -> asio::awaitable<std::optional<ThreadState>> {
        auto found = self->threads_.find(thread);
        if (found == self->threads_.end()) co_return std::nullopt;
        co_return found->second;
    };
    return onServer(this, body(shared_from_this(), std::move(threadId)));
}

// --- lifecycle ---------------------------------------------------------------------------

void CodexAppServer::emit(CodexAppServerEvent event) {
    if (eventChannel_) eventChannel_->send(std::move(event));
}

void CodexAppServer::launch() {
    if (!active_ || live_) return;
    const std::int64_t generation = ++generation_;
    std::shared_ptr<CodexProcessHandle> handle;
    try {
        handle = launcher_->launch(strand());
    } catch (const std::exception& error) {
        launchFailureDiagnosis_.reset();
        if (const auto* diagnosing = dynamic_cast<const FailureDiagnosing*>(&error)) {
            launchFailureDiagnosis_ = diagnosing->diagnosis();
        }
        log().error("起 codex app-server 失败（第 ", logPublic(generation), " 代）：", logPublic(error.what()));
        const double delay = takeRestartDelay();
        CodexAppServerEvent exited{.value = CodexAppServerEvent::Case::exited};
        exited.exit = CodexProcessExit{-1, "无法启动 codex app-server"};
        exited.restartingIn = delay;
        emit(std::move(exited));
        scheduleRestart(generation, delay);
        return;
    }
    launchFailureDiagnosis_.reset();
    auto live = std::make_shared<Live>();
    live->generation = generation;
    live->handle = std::move(handle);
    live_ = live;
    std::erase_if(generations_, [](const std::weak_ptr<Live>& old) { return old.expired(); });
    generations_.push_back(live);
    log().info("codex app-server 起来了（第 ", logPublic(generation), " 代）");
    emit(CodexAppServerEvent{.value = CodexAppServerEvent::Case::started, .generation = generation});
    live->jobs.spawn(strand(), runReadLoop(weak_from_this(), live, configuration_.maxLineBytes));
    live->jobs.spawn(strand(), runHandshake(weak_from_this(), live));
}

asio::awaitable<void> CodexAppServer::runHandshake(std::weak_ptr<CodexAppServer> weak, std::shared_ptr<Live> live) {
    auto self = weak.lock();
    if (!self) {
        live->handshake->finish(std::make_exception_ptr(CodexAppServerError::notReady(std::nullopt)));
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await self->handshake(live);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        live->handshake->finish(nullptr);
        co_return;
    }
    self->handshakeFailed(live, failure);
    try {
        std::rethrow_exception(failure);
    } catch (const CodexAppServerError&) {
        live->handshake->finish(failure);
    } catch (...) {
        live->handshake->finish(
            std::make_exception_ptr(CodexAppServerError(CodexAppServerError::Reason::notRunning, describeException(failure))));
    }
}

asio::awaitable<void> CodexAppServer::handshake(std::shared_ptr<Live> live) {
    JSONValue params = JSONValue::object(
        {{"clientInfo", JSONValue::object({{"name", configuration_.clientName}, {"version", configuration_.clientVersion}})}});
    std::string method = "initialize";
    co_await perform(std::move(method), std::move(params), configuration_.requestTimeout, live);
    CodexOutgoingMessage initialized = CodexOutgoingMessage::notification("initialized", std::nullopt);
    co_await write(std::move(initialized), live);
    if (live_ == live) live->readyAt = clock_->steadyNow();
    emit(CodexAppServerEvent{.value = CodexAppServerEvent::Case::ready, .generation = live->generation});
    live->jobs.spawn(strand(), runResume(weak_from_this(), live));
}

void CodexAppServer::handshakeFailed(const std::shared_ptr<Live>& live, std::exception_ptr error) {
    if (live_ != live) return;
    log().error("Codex 握手失败：", logPublic(describeException(error)));
    live->handle->terminate();
}

asio::awaitable<void> CodexAppServer::runResume(std::weak_ptr<CodexAppServer> weak, std::shared_ptr<Live> live) {
    if (auto self = weak.lock()) co_await self->resumeThreads(std::move(live));
}

asio::awaitable<void> CodexAppServer::resumeThreads(std::shared_ptr<Live> live) {
    std::vector<std::string> ids = std::exchange(pendingResumes_, {});
    if (ids.empty()) co_return;
    log().info("重启后 resume ", logPublic(ids.size()), " 个线程");
    emit(CodexAppServerEvent{.value = CodexAppServerEvent::Case::resumingAfterRestart, .threadIds = ids});
    for (const auto& id : ids) {
        if (live_ != live) break;
        updateThread(id, true, std::nullopt);
        std::string method = "thread/resume";
        JSONValue params = JSONValue::object({{"threadId", id}});
        try {
            co_await perform(std::move(method), std::move(params), configuration_.requestTimeout, live);
        } catch (...) {
            log().error("thread/resume 失败：", logPublic(describeException(std::current_exception())));
        }
    }
}

asio::awaitable<void> CodexAppServer::processExited(std::shared_ptr<Live> live) {
    if (live_ != live) co_return;
    live_.reset();
    // A process whose output ended cannot be talked to any more; make sure it goes.
    live->handle->terminate();
    const CodexProcessExit exit = co_await live->handle->waitForExit();
    if (generation_ != live->generation) co_return;

    pendingResumes_ = threadIDs(true);
    for (const auto& id : pendingResumes_) threads_[id].running = false;
    failInFlight(CodexAppServerError::exitedBeforeAnswer("在途请求"));
    serverRequests_.clear();
    serverRequestOrder_.clear();
    fileChangeCache_.clear();
    fileChangeOrder_.clear();

    if (live->readyAt && clock_->steadyNow() - *live->readyAt >= seconds(configuration_.healthyPeriod)) {
        nextRestartDelay_ = configuration_.restartDelay;
    }
    CodexAppServerEvent exited{.value = CodexAppServerEvent::Case::exited};
    exited.exit = exit;
    if (active_) {
        log().error("codex app-server 退出（第 ", logPublic(generation_), " 代，status=", logPublic(exit.status), "）",
                    logPublic(reasonSuffix(exit)), "，准备重启");
        const double delay = takeRestartDelay();
        exited.restartingIn = delay;
        emit(std::move(exited));
        scheduleRestart(generation_, delay);
    } else {
        log().error("codex app-server 退出（第 ", logPublic(generation_), " 代，status=", logPublic(exit.status), "）",
                    logPublic(reasonSuffix(exit)), "，不重启");
        emit(std::move(exited));
        pendingResumes_.clear();
    }
}

double CodexAppServer::takeRestartDelay() {
    const double delay = nextRestartDelay_;
    nextRestartDelay_ = std::min(delay * 2, std::max(configuration_.maxRestartDelay, configuration_.restartDelay));
    return delay;
}

void CodexAppServer::cancelRestart() {
    if (auto signal = std::exchange(restartSignal_, nullptr)) signal->emit(asio::cancellation_type::terminal);
}

void CodexAppServer::scheduleRestart(std::int64_t generation, double delay) {
    if (!active_) return;
    cancelRestart();
    restartSignal_ = std::make_shared<asio::cancellation_signal>();
    // Holds the signal its wait is bound to; restarts only while it is still the restart asked for.
    auto restart = [generation, signal = restartSignal_](CodexAppServer& self) {
        if (self.restartSignal_ == signal) self.restartIfNeeded(generation);
    };
    // Left to itself: stop() and a newer restart cancel it through its signal, and it holds the server weakly.
    asio::co_spawn(strand(), callLater(weak_from_this(), *clock_, seconds(delay), std::move(restart)),
                   asio::bind_cancellation_slot(restartSignal_->slot(), asio::detached));
}

void CodexAppServer::restartIfNeeded(std::int64_t generation) {
    if (!active_ || live_ || generation_ != generation) return;
    restartSignal_.reset();
    launch();
}

// --- requests and lines ------------------------------------------------------------------

asio::awaitable<void> CodexAppServer::awaitReadyHere() {
    if (!live_ || !live_->handshake) throw CodexAppServerError::notReady(launchFailureDiagnosis_);
    auto handshake = live_->handshake;
    if (handshake->done) {
        if (handshake->error) std::rethrow_exception(handshake->error);
        co_return;
    }
    auto waiter = OneShotContinuation<void>::create();
    handshake->waiters.push_back(waiter);
    co_await waiter->value();
}

asio::awaitable<JSONValue> CodexAppServer::requestHere(std::string method, std::optional<JSONValue> params,
                                                       std::optional<double> timeout) {
    co_await awaitReadyHere();
    auto live = live_;
    if (!live) throw CodexAppServerError::notReady(launchFailureDiagnosis_);
    if (drivesThread(method) && params) {
        if (const JSONValue* threadId = (*params)["threadId"]; threadId && threadId->stringValue()) {
            updateThread(*threadId->stringValue(), true, std::nullopt);
        }
    }
    const bool startsThread = method == "thread/start";
    JSONValue result = co_await perform(std::move(method), std::move(params), timeout.value_or(configuration_.requestTimeout),
                                        live);
    if (startsThread) {
        if (const JSONValue* id = result.valueAtPath({"thread", "id"}); id && id->stringValue()) {
            updateThread(*id->stringValue(), true, std::nullopt);
        }
    }
    co_return result;
}

asio::awaitable<void> CodexAppServer::notifyHere(std::string method, std::optional<JSONValue> params) {
    co_await awaitReadyHere();
    auto live = live_;
    if (!live) throw CodexAppServerError::notReady(launchFailureDiagnosis_);
    co_await write(CodexOutgoingMessage::notification(std::move(method), std::move(params)), live);
}

asio::awaitable<JSONValue> CodexAppServer::perform(std::string method, std::optional<JSONValue> params, double timeout,
                                                   std::shared_ptr<Live> live) {
    const CodexRequestID id = CodexRequestID::number(nextRequestNumber_++);
    const auto& waiter = inFlight_.open(id, method, true);
    const auto box = waiter.box;
    const auto deadline = waiter.deadline;
    const auto stopDeadline = [deadline] { deadline->emit(asio::cancellation_type::terminal); };
    auto expire = [weak = weak_from_this(), id, method, timeout, box] {
        if (!box->resumeThrowing(CodexAppServerError::timedOut(method, timeout))) return;
        log().error("Codex ", logPublic(method), " ", logPublic(id.key()), " 超时");
        if (auto self = weak.lock()) self->inFlight_.forget(id);
    };
    startDeadline(strand(), deadline, *clock_, seconds(timeout), std::move(expire));
    try {
        co_await write(CodexOutgoingMessage::request(id, std::move(method), std::move(params)), live);
    } catch (...) {
        inFlight_.forget(id);
        stopDeadline();
        throw;
    }
    try {
        JSONValue result = co_await box->value();
        stopDeadline();
        co_return result;
    } catch (...) {
        stopDeadline();
        throw;
    }
}

asio::awaitable<void> CodexAppServer::write(CodexOutgoingMessage message, std::shared_ptr<Live> live) {
    std::string line;
    try {
        line = message.encoded();
    } catch (...) {
        throw CodexAppServerError(CodexAppServerError::Reason::transport, "无法编码 Codex " + message.summary());
    }
    line += '\n';
    const std::size_t size = line.size();
    try {
        co_await live->handle->writeStdin(std::move(line));
    } catch (...) {
        throw CodexAppServerError(CodexAppServerError::Reason::transport,
                                  "写 Codex stdin 失败：" + describeException(std::current_exception()));
    }
    if (PlatformLogger::debugEnabled()) log().debug("→ ", logPublic(message.summary()), " ", logPublic(size), "B");
}

asio::awaitable<void> CodexAppServer::runReadLoop(std::weak_ptr<CodexAppServer> weak, std::shared_ptr<Live> live,
                                                  std::size_t maxLineBytes) {
    LineSplitter lines(maxLineBytes, LineSplitter::Overlong::skipReportingEachLimit);
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await live->handle->nextLine();
        } catch (...) {
            log().error("读 Codex stdout 失败：", logPublic(describeException(std::current_exception())));
            break;
        }
        if (!chunk || live->stopped) break;
        auto self = weak.lock();
        if (!self) co_return;
        if (!chunk->empty()) self->consumeChunk(*chunk, lines);
    }
    if (auto self = weak.lock()) co_await self->processExited(live);
}

void CodexAppServer::consumeChunk(std::string_view chunk, LineSplitter& lines) {
    const auto fed = lines.feed(chunk, [this](std::string_view line) { handleLine(line); });
    if (fed.dropped) log().error("Codex 单行超过 ", logPublic(configuration_.maxLineBytes), " 字节，丢弃");
}

void CodexAppServer::handleLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    auto message = CodexIncomingMessage::decode(line);
    if (!message) {
        log().warning("无法解析的 Codex 行，", logPublic(line.size()), "B");
        return;
    }
    if (PlatformLogger::debugEnabled()) log().debug("← ", logPublic(message->summary()), " ", logPublic(line.size()), "B");
    using Form = CodexIncomingMessage::Form;
    switch (message->form) {
    case Form::response: handleResponse(message->id, std::move(message->result)); break;
    case Form::failure: handleResponse(message->id, CodexAppServerError::server(message->code, message->message)); break;
    case Form::request:
        handleServerRequest(std::move(message->id), std::move(message->method), std::move(message->params));
        break;
    case Form::notification: handleNotification(message->method, message->params); break;
    }
}

void CodexAppServer::handleResponse(const CodexRequestID& id, std::variant<JSONValue, CodexAppServerError> outcome) {
    auto waiter = inFlight_.take(id);
    if (!waiter) {
        log().debug("无人认领的应答 ", logPublic(id.key()));
        return;
    }
    if (auto* value = std::get_if<JSONValue>(&outcome)) {
        waiter->box->resumeReturning(std::move(*value));
    } else {
        waiter->box->resumeThrowing(std::get<CodexAppServerError>(std::move(outcome)));
    }
}

void CodexAppServer::failInFlight(const CodexAppServerError& error) { inFlight_.rejectAll(error); }

// --- server requests, notifications and threads ------------------------------------------

void CodexAppServer::handleServerRequest(CodexRequestID id, std::string method, JSONValue params) {
    std::vector<CodexFileChange> changes;
    if (const JSONValue* itemId = params["itemId"]; itemId && itemId->stringValue()) {
        if (auto cached = fileChangeCache_.find(*itemId->stringValue()); cached != fileChangeCache_.end()) {
            changes = cached->second;
        }
    }
    const std::string key = id.key();
    CodexServerRequest request = CodexServerRequest::make(std::move(id), method, std::move(params), std::move(changes));
    if (serverRequests_.insert_or_assign(key, request).second) serverRequestOrder_.push_back(key);
    while (serverRequestOrder_.size() > maxServerRequests) {
        const std::string oldest = serverRequestOrder_.front();
        log().error("挂起的 Codex 请求过多，丢掉最旧的 ", logPublic(oldest));
        auto dropped = serverRequests_.find(oldest);
        if (dropped != serverRequests_.end() && live_) {
            // The app-server waits for every request it sent; a dropped one is declined, not left open.
            live_->jobs.spawn(strand(), runDecline(weak_from_this(), dropped->second));
        }
        removeServerRequestHere(oldest);
    }
    log().info("挂起 Codex 服务端请求 ", logPublic(method), " ", logPublic(key));
    emit(CodexAppServerEvent{.value = CodexAppServerEvent::Case::serverRequest, .request = std::move(request)});
}

asio::awaitable<void> CodexAppServer::runDecline(std::weak_ptr<CodexAppServer> weak, CodexServerRequest request) {
    auto self = weak.lock();
    if (!self || !self->live_) co_return;
    const std::string key = request.id.key();
    auto reply = declinePayload(request);
    CodexOutgoingMessage message = reply ? CodexOutgoingMessage::response(request.id, std::move(*reply))
                                         : CodexOutgoingMessage::failure(request.id, -32601, "Wendro 不实现 " + request.method);
    try {
        co_await self->write(std::move(message), self->live_);
        log().info("拒绝服务端请求 ", logPublic(request.method), " ", logPublic(key));
    } catch (...) {
        log().error("回复服务端请求 ", logPublic(key), " 失败：", logPublic(describeException(std::current_exception())));
    }
}

asio::awaitable<void> CodexAppServer::respondHere(std::string key, CodexOutgoingMessage message) {
    auto found = serverRequests_.find(key);
    if (found == serverRequests_.end()) {
        throw CodexAppServerError(CodexAppServerError::Reason::unknownRequest, "没有挂起的 Codex 请求 " + key);
    }
    if (!live_) throw CodexAppServerError::notReady(launchFailureDiagnosis_);
    message.id = found->second.id;
    co_await write(std::move(message), live_);
    removeServerRequestHere(key);
}

void CodexAppServer::removeServerRequestHere(const std::string& key) {
    if (serverRequests_.erase(key) > 0) eraseAll(serverRequestOrder_, key);
}

std::vector<CodexServerRequest> CodexAppServer::takeServerRequestsHere(const std::string& threadId,
                                                                       const std::optional<std::string>& turnId) {
    std::vector<CodexServerRequest> taken;
    for (const auto& key : serverRequestOrder_) {
        auto found = serverRequests_.find(key);
        if (found == serverRequests_.end()) continue;
        const CodexServerRequest& request = found->second;
        if (request.threadId != threadId) continue;
        if (turnId ? request.turnId != turnId : request.turnId.has_value()) continue;
        taken.push_back(request);
    }
    for (const auto& request : taken) removeServerRequestHere(request.id.key());
    return taken;
}

void CodexAppServer::handleNotification(const std::string& method, const JSONValue& params) {
    if (method == "serverRequest/resolved") {
        if (const JSONValue* requestId = params["requestId"]) {
            if (requestId->kind() == JSONValue::Kind::integer || requestId->kind() == JSONValue::Kind::number) {
                if (auto n = requestId->intValue()) removeServerRequestHere("#" + std::to_string(*n));
            } else if (const std::string* text = requestId->stringValue()) {
                removeServerRequestHere("$" + *text);
            }
        }
    }
    CodexNotification notification = CodexNotification::parse(method, params);
    using C = CodexNotification::Case;
    switch (notification.value) {
    case C::threadStatusChanged:
        switch (notification.threadStatus.value) {
        case CodexThreadStatus::Case::active: updateThread(notification.threadId, std::nullopt, true); break;
        case CodexThreadStatus::Case::notLoaded:
        case CodexThreadStatus::Case::idle:
        case CodexThreadStatus::Case::systemError: updateThread(notification.threadId, std::nullopt, false); break;
        case CodexThreadStatus::Case::unknown: break;
        }
        break;
    case C::turnStarted: updateThread(notification.threadId, std::nullopt, true); break;
    case C::turnCompleted: {
        updateThread(notification.threadId, std::nullopt, false);
        std::optional<std::string> turnId;
        if (notification.turnId && !notification.turnId->empty()) turnId = notification.turnId;
        takeServerRequestsHere(notification.threadId, turnId);
        break;
    }
    case C::itemStarted:
    case C::itemCompleted: cacheFileChanges(*notification.item); break;
    default: break;
    }
    emit(CodexAppServerEvent{.value = CodexAppServerEvent::Case::notification, .notification = std::move(notification)});
}

void CodexAppServer::cacheFileChanges(const CodexItem& item) {
    if (item.changes.empty()) return;
    if (fileChangeCache_.insert_or_assign(item.id, item.changes).second) fileChangeOrder_.push_back(item.id);
    while (fileChangeOrder_.size() > maxFileChangeItems) {
        fileChangeCache_.erase(fileChangeOrder_.front());
        fileChangeOrder_.erase(fileChangeOrder_.begin());
    }
}

void CodexAppServer::updateThread(const std::string& threadId, std::optional<bool> controlled, std::optional<bool> running) {
    auto [entry, inserted] = threads_.try_emplace(threadId);
    if (inserted) threadOrder_.push_back(threadId);
    if (controlled) entry->second.controlled = *controlled;
    if (running) entry->second.running = *running;
    while (threadOrder_.size() > maxThreads) {
        auto victim = std::find_if(threadOrder_.begin(), threadOrder_.end(), [&](const std::string& id) {
            if (id == threadId) return false;
            auto found = threads_.find(id);
            return found == threads_.end() || !found->second.controlled;
        });
        if (victim == threadOrder_.end()) break;
        const std::string id = *victim;
        threads_.erase(id);
        eraseAll(threadOrder_, id);
    }
}

void CodexAppServer::releaseThreadHere(const std::string& threadId) {
    auto found = threads_.find(threadId);
    if (found == threads_.end()) return;
    found->second.controlled = false;
    eraseAll(pendingResumes_, threadId);
}

std::vector<std::string> CodexAppServer::threadIDs(bool runningOnly) const {
    std::vector<std::string> ids;
    for (const auto& id : threadOrder_) {
        auto found = threads_.find(id);
        if (found == threads_.end() || !found->second.controlled) continue;
        if (runningOnly && !found->second.running) continue;
        ids.push_back(id);
    }
    return ids;
}

}  // namespace wendro
