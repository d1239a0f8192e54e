// Phone tasks and prompts, the agent's session updates, interrupts and turn ends, and the
// agent's permission requests with the phone's answers.
#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"

#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpConnectorInternals.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include <filesystem>
#include <system_error>

namespace wendro {

namespace {

constexpr std::string_view busyText = "这个会话正在运行，等它这一轮结束再续聊";

std::string imageType(const std::string& path) {
    const std::string extension = UnicodeText::asciiLowercased(std::filesystem::path(path).extension().string());
    if (extension == ".png") return "image/png";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".heic" || extension == ".heif") return "image/heic";
    return "image/jpeg";
}

// The pictures as prompt blocks, in order; an unreadable file fails with its read error.
std::vector<AcpImage> imageBlocks(const ImageFiles& images) {
    std::vector<AcpImage> blocks;
    for (const auto& path : images) {
        auto bytes = AtomicFile::read(path);
        if (!bytes) throw ConnectorError("读不了图片：" + path, true);
        blocks.push_back(AcpImage{Base64::encode(asBytes(*bytes)), imageType(path)});
    }
    return blocks;
}

bool isDirectory(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

}  // namespace

TaskRecord AcpConnector::newTaskRecord(const std::string& sessionId, const std::string& projectPath,
                                       const std::string& stamp) const {
    TaskRecord record;
    record.id = identity_.taskId(sessionId);
    record.agentId = "";
    record.source = identity_.taskSource();
    record.projectPath = projectPath;
    record.projectName = SessionFormatting::projectName(projectPath);
    record.title = record.projectName.empty() ? sessionId : record.projectName;
    record.status = TaskStatus::idle;
    record.origin = TaskOrigin::watch;
    record.controllable = true;
    record.startedAt = stamp;
    record.updatedAt = stamp;
    record.connectorId = identity_.recordConnectorId();
    return record;
}

std::vector<AcpMcpServer> AcpConnector::mcpServersFor(const std::optional<AgentToolsInjection>& injection) const {
    if (!injection) return {};
    return {AcpMcpServer::agentTools(*injection)};
}

// --- phone tasks and prompts -------------------------------------------------------------------

asio::awaitable<ConnectorOutcome> AcpConnector::startTask(std::string projectPath, std::string prompt, ImageFiles images) {
    if (!isDirectory(projectPath)) throw projectFolderError(FailureDiagnosis::projectMissing(), projectPath);
    if (!spec_.executable || hasLinkOfferingNewSessions())
        co_return co_await startThroughReverseLink(std::move(projectPath), std::move(prompt), std::move(images));
    if (!images.empty() && knownCapabilities_ && !knownCapabilities_->images)
        throw ConnectorError(std::string(ConnectorRefusal::noImages));
    if (auto diagnosis = co_await directoryProbe_->diagnose(projectPath)) throw projectFolderError(*diagnosis, projectPath);

    commandBegins();
    std::optional<ConnectorOutcome> outcome;
    std::exception_ptr error;
    try {
        Running running = co_await ensureRunning(std::nullopt);
        if (!images.empty() && !running.capabilities.images) throw ConnectorError(std::string(ConnectorRefusal::noImages));
        std::vector<AcpImage> blocks = imageBlocks(images);
        auto injection = AgentToolsInjection::prepare(tools_ ? tools_() : std::nullopt, *registry_, std::nullopt);
        std::string sessionId;
        std::exception_ptr sessionError;
        // Until the session is the connector's (its turn begun) or the start failed.
        struct Awaiting {
            int& count;
            explicit Awaiting(int& c) : count(++c) {}
            ~Awaiting() { --count; }
        } awaiting(startsAwaitingSession_);
        try {
            sessionId = co_await running.client.newSession(projectPath, mcpServersFor(injection));
        } catch (...) {
            sessionError = std::current_exception();
        }
        if (sessionError) std::rethrow_exception(co_await describeFailure(sessionError));
        co_await reportHealthy();
        const std::string stamp = nowText();
        TaskRecord record = newTaskRecord(sessionId, projectPath, stamp);
        AcpSessionState state(record);
        state.transcript.isComplete = true;
        if (injection) registry_->bind(injection->token, record.id);
        if (running_ && running_->generation == running.generation) loaded_.insert(sessionId);
        state.beginTurn(prompt, blocks, stamp);
        outcome = co_await beginPromptTurn(sessionId, std::move(state), record.id, prompt, blocks, running);
        if (!outcome) outcome = co_await promptThroughReverseLink(sessionId, record.id, prompt, images);
    } catch (...) {
        error = std::current_exception();
    }
    commandEnds();
    if (startsAwaitingSession_ == 0 && heldBackForAStart_) {
        heldBackForAStart_ = false;
        if (onTasksChanged_) co_await onTasksChanged_();
    }
    if (error) std::rethrow_exception(error);
    co_return *outcome;
}

asio::awaitable<std::optional<ConnectorOutcome>> AcpConnector::beginPromptTurn(std::string sessionId, AcpSessionState state,
                                                                               std::string taskId, std::string prompt,
                                                                               std::vector<AcpImage> blocks, Running running) {
    store_->takeLiveOwnershipNow(taskId, liveOwnerToken_);
    store_->upsertNow(state.record, true);
    archive_->upsertRecord(id_, state.record);
    if (reverseOwner_.count(sessionId)) {
        if (auto cached = sessions_.find(sessionId); cached != sessions_.end()) {
            store_->upsertNow(cached->second.record, true);
            archive_->upsertRecord(id_, cached->second.record);
        }
        co_return std::nullopt;
    }
    sessions_[sessionId] = std::move(state);
    pruneCachedSessions(sessionId);
    if (!running_ || running_->generation != running.generation) {
        co_await endSession(sessionId);
        co_return ConnectorOutcome{taskId, false, true};
    }
    const std::string turnId = RandomID::uuid();
    turns_[sessionId] = Turn{turnId, running.generation};
    jobs_.spawn(executor_, Private::runTurn(shared_from_this(), running.client, sessionId, prompt, blocks, turnId));
    co_return ConnectorOutcome{taskId, true, true};
}

asio::awaitable<void> AcpConnector::Private::runTurn(std::shared_ptr<AcpConnector> self, AcpClient client,
                                                     std::string sessionId, std::string prompt, std::vector<AcpImage> images,
                                                     std::string turnId) {
    std::optional<AcpStopReason> stopReason;
    std::optional<std::string> error;
    try {
        stopReason = co_await client.prompt(sessionId, std::move(prompt), std::move(images));
    } catch (...) {
        error = acpDescribeError(std::current_exception());
    }
    co_await self->finishTurn(std::move(sessionId), std::move(turnId), stopReason, std::move(error));
}

asio::awaitable<ConnectorOutcome> AcpConnector::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    const std::string sessionId = requireSessionId(taskId);
    if (reverseOwner_.count(sessionId))
        co_return co_await promptThroughReverseLink(sessionId, std::move(taskId), std::move(prompt), std::move(images));
    if (turns_.count(sessionId) || preparing_.count(sessionId)) throw ConnectorError(std::string(busyText));
    if (sessionDatabase_) {
        // Whether the computer is running this session; a database that cannot be read says nothing.
        AgentSessionDatabase::Listing listing;
        try {
            listing = co_await sessionDatabase_->recentSessionsAsync(clock_.now());
        } catch (const SQLiteError& error) {
            acpLog().error("opencode session list failed: ", logPublic(std::string(error.what())));
        }
        // A turn of ours that a stop or a restart cut stays open in the database: no computer runs it.
        const auto stored = store_->taskNow(taskId);
        const bool cut = stored && stored->status == TaskStatus::interrupted;
        for (const auto& record : listing.tasks)
            if (record.id == taskId && isActive(record.status) && !cut)
                throw ConnectorError("这个会话正在电脑上运行，等它这一轮结束再续聊");
        if (turns_.count(sessionId) || preparing_.count(sessionId)) throw ConnectorError(std::string(busyText));
    }
    preparing_.insert(sessionId);
    if (!images.empty() && knownCapabilities_ && !knownCapabilities_->images) {
        preparing_.erase(sessionId);
        throw ConnectorError(std::string(ConnectorRefusal::noImages));
    }
    commandBegins();
    std::optional<ConnectorOutcome> outcome;
    std::exception_ptr error;
    try {
        Running running = co_await ensureRunning(spec_.name + " 没有配置启动命令，只能在电脑上继续这个会话");
        if (!images.empty() && !running.capabilities.images) throw ConnectorError(std::string(ConnectorRefusal::noImages));
        std::vector<AcpImage> blocks = imageBlocks(images);
        bool takenOver = false;
        try {
            co_await loadSession(sessionId, taskId, running, false);
        } catch (const AcpTakenOverByReverse&) {
            takenOver = true;
        }
        if (takenOver || reverseOwner_.count(sessionId)) {
            outcome = co_await promptThroughReverseLink(sessionId, taskId, prompt, images);
        } else {
            auto cached = sessions_.find(sessionId);
            if (cached == sessions_.end()) throw ConnectorError("本机没有这个任务：" + taskId);
            AcpSessionState state = cached->second;
            state.beginTurn(prompt, blocks, nowText());
            state.record.controllable = true;
            outcome = co_await beginPromptTurn(sessionId, std::move(state), taskId, prompt, blocks, running);
            if (!outcome) outcome = co_await promptThroughReverseLink(sessionId, taskId, prompt, images);
        }
    } catch (...) {
        error = std::current_exception();
    }
    commandEnds();
    preparing_.erase(sessionId);
    if (error) std::rethrow_exception(error);
    co_return *outcome;
}

// --- session updates, interrupts and turn ends -------------------------------------------------

asio::awaitable<void> AcpConnector::handleSessionUpdate(std::string method, JSONValue params, std::optional<std::string> link) {
    if (method != "session/update") {
        if (link) co_await handleReverseExtension(std::move(method), std::move(params), *link);
        co_return;
    }
    const std::string* sessionValue = AcpProtocol::stringMember(params, "sessionId");
    const JSONValue* update = params["update"];
    if (!sessionValue || !update) co_return;
    const std::string sessionId = *sessionValue;
    if (!link) {
        if (auto replay = replays_.find(sessionId); replay != replays_.end()) {
            replay->second.apply(AcpProtocol::decodeSessionUpdate(*update), nowText());
            co_return;
        }
    }
    auto owner = reverseOwner_.find(sessionId);
    if (owner != reverseOwner_.end() ? (!link || *link != owner->second) : link.has_value()) co_return;
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end()) co_return;
    const TaskRecord before = state->second.record;
    state->second.apply(AcpProtocol::decodeSessionUpdate(*update), nowText());
    if (state->second.record != before) store_->upsertNow(state->second.record, true);
}

// The record without its pending request first, then the agent's answer.
void AcpConnector::cancelPendingRequest(const std::string& sessionId) {
    auto waiter = waiters_.find(sessionId);
    if (waiter == waiters_.end()) return;
    auto box = waiter->second;
    waiters_.erase(waiter);
    if (auto state = sessions_.find(sessionId); state != sessions_.end()) {
        state->second.clearPending(nowText());
        store_->upsertNow(state->second.record, true);
    }
    box->resumeReturning(AcpPermissionOutcome::cancelled());
}

asio::awaitable<ConnectorOutcome> AcpConnector::interrupt(std::string taskId) {
    const std::string sessionId = requireSessionId(taskId);
    const JSONValue params = JSONValue::object({{"sessionId", JSONValue(sessionId)}});
    if (auto owner = reverseOwner_.find(sessionId); owner != reverseOwner_.end()) {
        auto link = links_.find(owner->second);
        if (link == links_.end() || !link->second.capabilities.cancel)
            throw ConnectorError("这个会话正在电脑上运行，只能在电脑上中断");
        auto peer = link->second.peer;
        if (auto state = sessions_.find(sessionId); state != sessions_.end() && state->second.running)
            stoppedOnLinks_.insert(sessionId);
        cancelPendingRequest(sessionId);
        peer->notify("session/cancel", params);
        co_return ConnectorOutcome{taskId, true, true};
    }
    auto turn = turns_.find(sessionId);
    if (turn == turns_.end() || !running_) throw ConnectorError("这个会话现在没有在 Wendro 里运行，只能在电脑上中断");
    turn->second.stopped = true;
    lastCommandActivity_ = clock_.now();
    auto client = running_->client;
    cancelPendingRequest(sessionId);
    client.cancel(sessionId);
    co_return ConnectorOutcome{taskId, true, true};
}

asio::awaitable<void> AcpConnector::finishTurn(std::string sessionId, std::string turnId,
                                               std::optional<AcpStopReason> stopReason, std::optional<std::string> error) {
    auto turn = turns_.find(sessionId);
    if (turn == turns_.end() || turn->second.id != turnId) co_return;
    const bool stopped = turn->second.stopped;
    turns_.erase(turn);
    const bool cancelledHere = cancelledTurns_.erase(sessionId) > 0 || stopped;
    if (auto waiter = waiters_.find(sessionId); waiter != waiters_.end()) {
        auto box = waiter->second;
        waiters_.erase(waiter);
        box->resumeReturning(AcpPermissionOutcome::unanswered());
    }
    lastCommandActivity_ = clock_.now();
    if (!error) co_await reportHealthy();
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end()) co_return;
    if (cancelledHere) state->second.finishTurn(AcpStopReason::cancelled, std::nullopt, nowText());
    else state->second.finishTurn(stopReason, error, nowText());
    TaskRecord folded = state->second.record;
    pruneCachedSessions(sessionId);
    archive_->upsertRecord(id_, folded);
    if (auto again = sessions_.find(sessionId); again != sessions_.end()) folded = again->second.record;
    store_->upsertNow(folded, true);
    releaseLiveOwnership(folded.id, sessionId);
    if (onTasksChanged_) co_await onTasksChanged_();
    scheduleIdleStop();
}

asio::awaitable<void> AcpConnector::endSession(std::string sessionId) {
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end()) co_return;
    state->second.finishTurn(AcpStopReason::cancelled, std::nullopt, nowText());
    TaskRecord folded = state->second.record;
    archive_->upsertRecord(id_, folded);
    if (auto again = sessions_.find(sessionId); again != sessions_.end()) folded = again->second.record;
    store_->upsertNow(folded, true);
    releaseLiveOwnership(folded.id, sessionId);
}

// --- permission requests -----------------------------------------------------------------------

asio::awaitable<JSONValue> AcpConnector::handlePermissionRequest(std::string method, JSONValue params,
                                                                 std::optional<std::string> link) {
    if (method != "session/request_permission") throw JSONRPCError(JSONRPCError::methodNotFound, "Wendro 不支持 " + method);
    auto request = AcpProtocol::decodePermissionRequest(params);
    if (!request) throw JSONRPCError(JSONRPCError::invalidParams, "看不懂的审批请求");
    const JSONRPCError noAnswer(AcpProtocol::noAnswerCode, "Wendro 没有答案");
    const JSONValue cancelled = AcpProtocol::encodePermissionOutcome(AcpPermissionOutcome::cancelled());
    bool fromOwningLink = false;
    if (auto owner = reverseOwner_.find(request->sessionId); owner != reverseOwner_.end()) {
        if (!link) co_return cancelled;
        if (*link != owner->second) throw noAnswer;
        fromOwningLink = true;
    } else {
        if (link) throw noAnswer;
        if (!turns_.count(request->sessionId)) co_return cancelled;
    }
    AcpPermissionOutcome outcome = co_await awaitPermissionOutcome(std::move(*request));
    if (outcome.kind == AcpPermissionOutcome::Kind::unanswered && fromOwningLink) throw noAnswer;
    co_return AcpProtocol::encodePermissionOutcome(outcome);
}

asio::awaitable<AcpPermissionOutcome> AcpConnector::awaitPermissionOutcome(AcpPermissionRequest request) {
    const std::string sessionId = request.sessionId;
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end()) co_return AcpPermissionOutcome::unanswered();
    if (auto resolved = resolvedElsewhere_.find(sessionId);
        resolved != resolvedElsewhere_.end() && resolved->second == request.toolCall.toolCallId)
        co_return AcpPermissionOutcome::unanswered();
    if (auto older = waiters_.find(sessionId); older != waiters_.end()) {
        auto box = older->second;
        waiters_.erase(older);
        box->resumeReturning(AcpPermissionOutcome::unanswered());
    }
    resolvedElsewhere_.erase(sessionId);
    state->second.setPending(request, nowText());
    auto box = OneShotContinuation<AcpPermissionOutcome>::create();
    waiters_[sessionId] = box;
    store_->upsertNow(state->second.record, true);
    try {
        co_return co_await box->value();
    } catch (...) {
        co_return AcpPermissionOutcome::unanswered();
    }
}

asio::awaitable<ConnectorOutcome> AcpConnector::approve(std::string taskId, std::string requestId, ApprovalDecision decision) {
    co_return co_await approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

asio::awaitable<ConnectorOutcome> AcpConnector::approveWithAnswers(std::string taskId, std::string requestId,
                                                                   ApprovalDecision decision,
                                                                   std::optional<ApprovalAnswers> answers) {
    const std::string sessionId = requireSessionId(taskId);
    auto state = sessions_.find(sessionId);
    auto waiter = waiters_.find(sessionId);
    const bool applies = state != sessions_.end() && state->second.pending &&
                         state->second.pending->toolCall.toolCallId == requestId && waiter != waiters_.end();
    if (!applies) {
        auto resolved = resolvedElsewhere_.find(sessionId);
        if (resolved != resolvedElsewhere_.end() && resolved->second == requestId)
            throw ConnectorError("这个请求已在电脑上处理");
        throw ConnectorError("没有待审批的请求（可能已经处理过了）");
    }
    auto optionId = state->second.pending->optionId(decision, answers);
    if (!optionId)
        throw ConnectorError(spec_.name + " 没有提供「" + (decision == ApprovalDecision::allow ? "允许" : "拒绝") + "」选项");
    lastCommandActivity_ = clock_.now();
    auto box = waiter->second;
    waiters_.erase(waiter);
    state->second.clearPending(nowText());
    store_->upsertNow(state->second.record, true);
    box->resumeReturning(AcpPermissionOutcome::selected(*optionId));
    co_return ConnectorOutcome{taskId, turns_.count(sessionId) > 0 || reverseOwner_.count(sessionId) > 0, true};
}

}  // namespace wendro
