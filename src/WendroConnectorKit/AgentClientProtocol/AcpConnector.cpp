// The connector as a whole and its agent process: construction, health, description changes, stops,
// the one shared start with its handshake, the process's exit and the idle stop.
#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpConnectorInternals.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stdexcept>

namespace wendro {

std::string acpDescribeError(std::exception_ptr error) { return describeException(error); }

std::shared_ptr<AcpConnector> AcpConnector::make(asio::any_io_executor executor, Options options) {
    if (!options.clock) throw std::invalid_argument("an ACP connector needs a clock");
    return std::shared_ptr<AcpConnector>(new AcpConnector(std::move(executor), std::move(options)));
}

AcpConnector::AcpConnector(asio::any_io_executor executor, Options o)
    : executor_(std::move(executor)), id_(o.spec.id), identity_(o.identity.value_or(AcpTaskIdentity::acp(o.spec.id))),
      spec_(std::move(o.spec)), store_(std::move(o.store)), tools_(std::move(o.tools)),
      registry_(o.registry ? std::move(o.registry) : std::make_shared<TaskContextRegistry>()),
      archive_(o.archive ? std::move(o.archive) : std::make_shared<AcpSessionArchive>(std::nullopt, *o.clock)),
      sessionDatabase_(std::move(o.sessionDatabase)),
      directoryProbe_(o.directoryProbe
                          ? std::move(o.directoryProbe)
                          : std::make_shared<DirectoryProbe>(DirectoryProbe::connectorCheckSeconds, o.homeDirectory, *o.clock)),
      clock_(*o.clock), onHealth_(std::move(o.onHealth)), onTasksChanged_(std::move(o.onTasksChanged)),
      launcher_(o.launcher ? std::move(o.launcher) : Launcher([clock = o.clock](const AcpLaunchRequest& request) {
          return standardAcpLauncher(request, *clock);
      })),
      clientVersion_(std::move(o.clientVersion)), idleTimeout_(o.idleTimeout), initializeTimeout_(o.initializeTimeout),
      homeDirectory_(std::move(o.homeDirectory)), baseEnvironment_(std::move(o.baseEnvironment)),
      detailsRefusals_(std::move(o.detailsRefusals)), liveOwnerToken_(OwnerToken::random()) {}

AcpConnector::~AcpConnector() { idleTask_.cancel(); }

std::string AcpConnector::nowText() const { return ProtocolJSON::timestamp(clock_.now()); }

// --- whole connector ---------------------------------------------------------------------------

bool AcpConnector::isSessionListSettled() const {
    if (localBaselined_ || listedOnce_) return true;
    if (!spec_.executable) return true;
    if (!knownCapabilities_) return false;
    return !knownCapabilities_->listSessions;
}

void AcpConnector::updateSpec(AcpAgentSpec spec) {
    const bool changed = spec.launchCommandDiffers(spec_);
    spec_ = std::move(spec);
    if (!changed) return;
    knownCapabilities_.reset();
    listedOnce_ = false;
    terminateProcess();
}

asio::awaitable<void> AcpConnector::stop() {
    listedOnce_ = false;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& [session, waiter] : waiters) waiter->resumeReturning(AcpPermissionOutcome::cancelled());
    co_await stopProcess();
    const auto links = links_;
    for (const auto& [linkId, link] : links) co_await detachReverseLink(linkId);
    for (const auto& [linkId, link] : links)
        if (link.close) link.close();
}

asio::awaitable<void> AcpConnector::stopProcess() {
    idleTask_.cancel();
    idleTask_ = {};
    cancelOwnWaiters();
    terminateProcess();
    std::vector<std::string> ended;
    for (const auto& [session, turn] : turns_) ended.push_back(session);
    for (const auto& session : ended) {
        turns_.erase(session);
        cancelledTurns_.erase(session);
    }
    for (const auto& session : ended) co_await endSession(session);
}

asio::awaitable<void> AcpConnector::shutdown() {
    isShutDown_ = true;
    co_await stop();
    for (const auto& [generation, starting] : launching_)
        if (auto handle = starting.lock()) handle->terminate();
    co_await jobs_.allEnded();
}

// --- health ------------------------------------------------------------------------------------

asio::awaitable<void> AcpConnector::sendHealth(ConnectorInfo::Status status, std::optional<std::string> message, bool startup) {
    reportedHealth_ = status;
    if (onHealth_) co_await onHealth_(id_, status, std::move(message), startup);
}

asio::awaitable<void> AcpConnector::reportHealthy() {
    if (reportedHealth_ != ConnectorInfo::Status::degraded && reportedHealth_ != ConnectorInfo::Status::error) co_return;
    co_await sendHealth(ConnectorInfo::Status::ok, std::nullopt, false);
}

asio::awaitable<ConnectorError> AcpConnector::reportFailure(std::string message, std::uint64_t generation,
                                                            bool isStartupFailure) {
    if (generation == generation_) co_await sendHealth(ConnectorInfo::Status::error, message, isStartupFailure);
    co_return ConnectorError(message, true);
}

asio::awaitable<std::exception_ptr> AcpConnector::describeFailure(std::exception_ptr error) {
    const JSONRPCError* rpc = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const JSONRPCError& e) {
        rpc = &e;
    } catch (...) {
    }
    // `rpc` points into the exception object, which `error` keeps alive.
    if (rpc && rpc->code == AcpProtocol::authRequiredCode) {
        std::string text = "请在电脑上登录 " + spec_.name;
        co_await sendHealth(ConnectorInfo::Status::degraded, text, false);
        co_return std::make_exception_ptr(ConnectorError(text, false, FailureDiagnosis::notSignedIn()));
    }
    if (rpc && AcpProtocol::isBusyElsewhere(*rpc))
        co_return std::make_exception_ptr(
            AcpConnectorError(AcpConnectorError::Reason::sessionBusyElsewhere, "这个会话正开在电脑上的 " + spec_.name + " 里"));
    const std::string* details = rpc && rpc->data ? AcpProtocol::stringMember(*rpc->data, "details") : nullptr;
    for (const DetailsRefusal& refusal : detailsRefusals_) {
        if (!details) break;
        const bool matches = std::all_of(refusal.markers.begin(), refusal.markers.end(), [details](const std::string& marker) {
            return details->find(marker) != std::string::npos;
        });
        if (matches) co_return std::make_exception_ptr(ConnectorError(refusal.text));
    }
    co_return std::make_exception_ptr(ConnectorError(acpDescribeError(error), true));
}

// --- the agent process -------------------------------------------------------------------------

asio::awaitable<AcpConnector::Running> AcpConnector::ensureRunning(std::optional<std::string> unavailableMessage) {
    if (isShutDown_) throw ConnectorError("Wendro 正在退出");
    if (running_) co_return *running_;
    if (starting_) {
        auto shared = starting_;
        co_return co_await shared->wait();
    }
    if (!spec_.executable)
        throw ConnectorError(unavailableMessage.value_or(spec_.name + " 没有配置启动命令，没法从手机新建任务"));
    const std::uint64_t generation = ++generation_;
    exitedEarly_.clear();
    AcpLaunchRequest request{*spec_.executable, spec_.arguments,
                             AgentBinary::launchEnvironment(*spec_.executable, spec_.environment, baseEnvironment_),
                             homeDirectory_};
    auto outcome = std::make_shared<AcpSharedOutcome<Running>>();
    starting_ = outcome;
    jobs_.spawn(executor_, Private::runStart(shared_from_this(), std::move(request), generation, outcome));
    std::optional<Running> result;
    std::exception_ptr error;
    try {
        result = co_await outcome->wait();
    } catch (...) {
        error = std::current_exception();
    }
    if (starting_ == outcome) starting_.reset();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

asio::awaitable<void> AcpConnector::Private::runStart(std::shared_ptr<AcpConnector> self, AcpLaunchRequest request,
                                                      std::uint64_t generation,
                                                      std::shared_ptr<AcpSharedOutcome<Running>> outcome) {
    try {
        Running running = co_await self->launch(std::move(request), generation);
        outcome->succeed(std::move(running));
    } catch (...) {
        outcome->fail(std::current_exception());
    }
}

asio::awaitable<AcpConnector::Running> AcpConnector::launch(AcpLaunchRequest request, std::uint64_t generation) {
    std::shared_ptr<AgentProcessHandle> handle;
    std::exception_ptr launchError;
    try {
        auto processLauncher = launcher_(request);
        handle = processLauncher->launch(executor_);
    } catch (...) {
        launchError = std::current_exception();
    }
    if (launchError) {
        ConnectorError failure = co_await reportFailure(acpDescribeError(launchError), generation, true);
        throw failure;
    }

    launching_[generation] = handle;
    auto lines = std::make_shared<Channel<std::string>>();
    jobs_.spawn(executor_, writeAgentLines(handle, lines));
    std::weak_ptr<AcpConnector> weak = weak_from_this();
    auto peer = Private::makeAgentPeer(executor_, lines, weak);
    jobs_.spawn(executor_, Private::runReader(handle, lines, peer, weak, generation));

    AcpClient client(peer);
    AcpCapabilities capabilities;
    std::exception_ptr initializeError;
    try {
        capabilities = co_await client.initialize(clientVersion_, initializeTimeout_);
    } catch (...) {
        initializeError = std::current_exception();
    }
    launching_.erase(generation);
    if (initializeError) {
        handle->terminate();
        bool isStartupFailure = true;
        try {
            std::rethrow_exception(initializeError);
        } catch (const JSONRPCPeerError& e) {
            isStartupFailure = e.kind != JSONRPCPeerError::Kind::timeout;
        } catch (...) {
        }
        ConnectorError failure = co_await reportFailure(acpDescribeError(initializeError), generation, isStartupFailure);
        throw failure;
    }
    if (generation != generation_) {
        handle->terminate();
        throw ConnectorError(spec_.name + " 已停止");
    }
    if (exitedEarly_.count(generation)) {
        ConnectorError failure = co_await reportFailure("agent 进程启动后立即退出了", generation, true);
        throw failure;
    }
    Running running{handle, client, capabilities, generation};
    running_ = running;
    knownCapabilities_ = capabilities;
    scheduleIdleStop();
    co_await sendHealth(ConnectorInfo::Status::ok, std::nullopt, false);
    co_return running;
}

// Outside any coroutine: GCC 12 can free the captures of a lambda made inside one twice.
std::shared_ptr<JSONRPCPeer> AcpConnector::Private::makeAgentPeer(const asio::any_io_executor& executor,
                                                                  std::shared_ptr<Channel<std::string>> lines,
                                                                  std::weak_ptr<AcpConnector> weak) {
    auto peer = JSONRPCPeer::create(executor, [lines](std::string text) { lines->send(std::move(text)); });
    peer->setHandlers(
        [weak](std::string method, JSONValue params) { return onRequest(weak, std::move(method), std::move(params)); },
        [weak](std::string method, JSONValue params) { return onNotification(weak, std::move(method), std::move(params)); });
    return peer;
}

asio::awaitable<void> writeAgentLines(std::shared_ptr<AgentProcessHandle> handle, std::shared_ptr<Channel<std::string>> lines) {
    for (;;) {
        std::optional<std::string> line;
        try {
            line = co_await lines->receive();
        } catch (...) {
            break;
        }
        if (!line) break;
        line->push_back('\n');
        try {
            co_await handle->writeStdin(std::move(*line));
        } catch (...) {
            // The next line is still written.
        }
    }
}

asio::awaitable<void> AcpConnector::Private::runReader(std::shared_ptr<AgentProcessHandle> handle,
                                                       std::shared_ptr<Channel<std::string>> lines,
                                                       std::shared_ptr<JSONRPCPeer> peer, std::weak_ptr<AcpConnector> connector,
                                                       std::uint64_t generation) {
    AgentProcessExit exit = co_await readAgentOutput(handle, lines, peer, true);
    if (auto self = connector.lock()) co_await self->watchExit(generation, exit);
    // Not before watchExit: a handler may wait for a permission answer that only its reset releases.
    co_await peer->shutdown("");
}

asio::awaitable<AgentProcessExit> readAgentOutput(std::shared_ptr<AgentProcessHandle> handle,
                                                  std::shared_ptr<Channel<std::string>> lines,
                                                  std::shared_ptr<JSONRPCPeer> peer, bool withReason) {
    for (;;) {
        std::optional<std::string> chunk;
        try {
            chunk = co_await handle->nextLine();
        } catch (...) {
            chunk.reset();
        }
        if (!chunk) break;
        co_await peer->receive(*chunk);
    }
    AgentProcessExit exit = co_await handle->waitForExit();
    lines->close();
    std::string reason = "agent 进程退出了（" + exit.wording() + "）";
    if (withReason && exit.reason) reason += "：" + *exit.reason;
    peer->close(std::move(reason));
    co_return exit;
}

asio::awaitable<JSONValue> AcpConnector::Private::onRequest(std::weak_ptr<AcpConnector> connector, std::string method,
                                                            JSONValue params) {
    auto self = connector.lock();
    if (!self) throw JSONRPCError(JSONRPCError::internalError, "Wendro 已停止");
    co_return co_await self->handlePermissionRequest(std::move(method), std::move(params), std::nullopt);
}

asio::awaitable<void> AcpConnector::Private::onNotification(std::weak_ptr<AcpConnector> connector, std::string method,
                                                            JSONValue params) {
    if (auto self = connector.lock()) co_await self->handleSessionUpdate(std::move(method), std::move(params), std::nullopt);
}

asio::awaitable<void> AcpConnector::watchExit(std::uint64_t generation, AgentProcessExit exit) {
    if (running_ && running_->generation == generation) {
        running_.reset();
        resetProcessState();
        acpLog().error("acp agent ", logPublic(id_), " exited unexpectedly, status ", logPublic(exit.status));
        std::string message = "agent 进程意外退出（" + exit.wording() + "）";
        if (exit.reason) message += "：" + *exit.reason;
        co_await sendHealth(ConnectorInfo::Status::error, std::move(message), false);
        if (onTasksChanged_) co_await onTasksChanged_();
    } else if (generation == generation_) {
        exitedEarly_.insert(generation);
    }
}

void AcpConnector::terminateProcess() {
    ++generation_;
    starting_.reset();
    if (!running_) return;
    Running taken = std::move(*running_);
    running_.reset();
    for (const auto& [session, turn] : turns_)
        if (turn.generation == taken.generation) cancelledTurns_.insert(session);
    resetProcessState();
    taken.handle->terminate();
}

void AcpConnector::resetProcessState() {
    loaded_.clear();
    cancelOwnWaiters();
}

void AcpConnector::cancelOwnWaiters() {
    // A reverse link still serves the requests of the sessions it owns.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (reverseOwner_.count(it->first)) {
            ++it;
            continue;
        }
        auto waiter = it->second;
        it = waiters_.erase(it);
        waiter->resumeReturning(AcpPermissionOutcome::cancelled());
    }
}

// --- idle stop ---------------------------------------------------------------------------------

void AcpConnector::scheduleIdleStop() {
    idleTask_.cancel();
    idleTask_ = {};
    if (!running_) return;
    double delay = 0;
    if (lastCommandActivity_) {
        const auto deadline = *lastCommandActivity_ +
                              std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(idleTimeout_));
        delay = std::max(0.0, std::chrono::duration<double>(deadline - clock_.now()).count());
    }
    // The stop itself runs as a task of its own: re-arming the timer meanwhile must not cut it short.
    auto stop = [](AcpConnector& self) { self.jobs_.spawn(self.executor_, Private::runStopIfIdle(self.weak_from_this())); };
    idleTask_ = spawnTask(
        executor_, "acp.idle",
        callLater(weak_from_this(), clock_, std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay)),
                  std::move(stop)));
}

asio::awaitable<void> AcpConnector::Private::runStopIfIdle(std::weak_ptr<AcpConnector> connector) {
    if (auto self = connector.lock()) co_await self->stopIfIdle();
}

asio::awaitable<void> AcpConnector::stopIfIdle() {
    if (!running_) co_return;
    if (!turns_.empty() || !preparing_.empty() || !loads_.empty() || activeCommands_ != 0 || activeListRefreshes_ != 0)
        co_return;
    const bool idle = !lastCommandActivity_ ||
                      std::chrono::duration<double>(clock_.now() - *lastCommandActivity_).count() >= idleTimeout_;
    if (idle) {
        terminateProcess();
        if (onTasksChanged_) co_await onTasksChanged_();
    } else {
        scheduleIdleStop();
    }
}

bool AcpConnector::canResumeSession(const std::string& sessionId, bool fallback) const {
    if (reverseOwner_.count(sessionId)) return fallback;
    if (turns_.count(sessionId) || loaded_.count(sessionId)) return true;
    if (knownCapabilities_) return knownCapabilities_->canReopenSessions();
    return fallback;
}

void AcpConnector::commandBegins() {
    ++activeCommands_;
    lastCommandActivity_ = clock_.now();
}

void AcpConnector::commandEnds() {
    --activeCommands_;
    lastCommandActivity_ = clock_.now();
    scheduleIdleStop();
}

}  // namespace wendro
