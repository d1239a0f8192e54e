// Agents that connect back: attaching and detaching their links, the sessions they claim, their
// turn and permission reports, and the phone's prompts sent through them.
#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpConnectorInternals.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

namespace wendro {

namespace {

// A record read back from the task store when a link takes its session over.
TaskRecord settledAfterTakeover(TaskRecord record, AcpConnector::WallTime now) {
    if (isActive(record.status)) {
        record.status = TaskStatus::interrupted;
        record.pendingRequest.reset();
    }
    auto updated = parseInternetDateTime(record.updatedAt);
    if (updated && now - *updated > AcpConnector::recentActivity) record.status = TaskStatus::idle;
    return record;
}

void resumeAndErase(std::map<std::string, std::shared_ptr<OneShotContinuation<AcpPermissionOutcome>>>& waiters,
                    const std::string& sessionId, AcpPermissionOutcome outcome) {
    auto waiter = waiters.find(sessionId);
    if (waiter == waiters.end()) return;
    auto box = waiter->second;
    waiters.erase(waiter);
    box->resumeReturning(std::move(outcome));
}

}  // namespace

void AcpConnector::attachReverseLink(const std::string& linkId, ReverseLink link) { links_[linkId] = std::move(link); }

bool AcpConnector::hasLinkOfferingNewSessions() const {
    for (const auto& [linkId, link] : links_)
        if (link.capabilities.newSession) return true;
    return false;
}

bool AcpConnector::linkIsFull(const std::string& sessionId, const std::string& linkId) const {
    auto owner = reverseOwner_.find(sessionId);
    const bool ownedHere = owner != reverseOwner_.end() && owner->second == linkId;
    return !ownedHere && countLinkSessions(linkId) >= maxSessionsPerLink;
}

std::size_t AcpConnector::countLinkSessions(const std::string& linkId) const {
    std::size_t count = 0;
    for (const auto& [sessionId, owner] : reverseOwner_)
        if (owner == linkId) ++count;
    return count;
}

asio::awaitable<void> AcpConnector::handleReverseExtension(std::string method, JSONValue params, std::string linkId) {
    const std::string* sessionId = AcpProtocol::stringMember(params, "sessionId");
    if (!sessionId || sessionId->empty()) co_return;
    const std::string session = *sessionId;
    if (method == "_wendro/session") {
        co_await claimReverseSession(session, std::move(params), std::move(linkId));
    } else if (method == "_wendro/turn") {
        if (applyReverseTurn(session, params, linkId)) publishSessionRecord(session);
    } else if (method == "_wendro/permission_resolved") {
        resolvePermissionElsewhere(session, params, linkId);
    }
}

asio::awaitable<void> AcpConnector::claimReverseSession(std::string sessionId, JSONValue params, std::string linkId) {
    if (!links_.count(linkId)) co_return;
    const std::string* cwd = AcpProtocol::stringMember(params, "cwd");
    if (!cwd || cwd->empty() || turns_.count(sessionId)) co_return;
    if (auto owner = reverseOwner_.find(sessionId); owner != reverseOwner_.end() && owner->second != linkId) {
        const std::string ownerId = owner->second;
        auto ownerLink = links_.find(ownerId);
        if (ownerLink == links_.end() || !ownerLink->second.peer->isClosed()) {
            acpLog().notice("acp reverse link tried to claim a session owned by another live link; ignored");
            co_return;
        }
        co_await detachReverseLink(ownerId);
    }
    if (linkIsFull(sessionId, linkId)) {
        acpLog().notice("acp reverse link ", logPublic(linkId), " reached ", logPublic(maxSessionsPerLink),
                        " sessions; ignored");
        co_return;
    }
    const std::string taskId = identity_.taskId(sessionId);
    std::optional<AcpSessionState> starting;
    if (!sessions_.count(sessionId)) {
        try {
            AcpSessionState stored = storeTaskRecord(sessionId, taskId);
            stored.record = settledAfterTakeover(std::move(stored.record), clock_.now());
            starting = std::move(stored);
        } catch (const ConnectorError&) {
        }
    }
    // A phone task belongs to whoever started it: a link takes one over only when it made it.
    auto cached = sessions_.find(sessionId);
    const TaskOrigin origin = cached != sessions_.end() ? cached->second.record.origin
                              : starting                ? starting->record.origin
                                                        : TaskOrigin::desktop;
    auto owner = reverseOwner_.find(sessionId);
    const bool ownedHere = owner != reverseOwner_.end() && owner->second == linkId;
    if (origin == TaskOrigin::watch && !ownedHere) {
        acpLog().notice("acp reverse link tried to claim a phone task it did not start; ignored");
        co_return;
    }
    auto link = links_.find(linkId);
    if (link == links_.end() || (owner != reverseOwner_.end() && !ownedHere) || turns_.count(sessionId) ||
        linkIsFull(sessionId, linkId))
        co_return;

    AcpSessionState state;
    if (cached != sessions_.end()) {
        state = cached->second;
    } else if (starting) {
        state = std::move(*starting);
    } else {
        TaskRecord record;
        record.id = taskId;
        record.agentId = "";
        record.source = identity_.taskSource();
        record.projectPath = *cwd;
        record.projectName = SessionFormatting::projectName(*cwd);
        record.title = record.projectName.empty() ? sessionId : record.projectName;
        record.status = TaskStatus::idle;
        record.origin = TaskOrigin::desktop;
        record.controllable = false;
        record.startedAt = nowText();
        record.updatedAt = record.startedAt;
        record.connectorId = identity_.recordConnectorId();
        state = AcpSessionState(std::move(record));
    }
    if (const std::string* title = AcpProtocol::stringMember(params, "title")) state.takeTitle(*title);
    state.record.controllable = link->second.capabilities.prompt;
    reverseOwner_[sessionId] = linkId;
    loaded_.erase(sessionId);
    const TaskRecord record = state.record;
    sessions_[sessionId] = std::move(state);
    pruneCachedSessions(sessionId);
    store_->takeLiveOwnershipNow(taskId, liveOwnerToken_);
    auto now = sessions_.find(sessionId);
    store_->upsertNow(now != sessions_.end() ? now->second.record : record, true);
}

bool AcpConnector::applyReverseTurn(const std::string& sessionId, const JSONValue& params, const std::string& linkId) {
    auto owner = reverseOwner_.find(sessionId);
    auto state = sessions_.find(sessionId);
    const std::string* turnState = AcpProtocol::stringMember(params, "state");
    if (owner == reverseOwner_.end() || owner->second != linkId || state == sessions_.end() || !turnState) return false;
    const std::string stamp = nowText();
    if (*turnState == "started") {
        if (state->second.running) return false;
        resumeAndErase(waiters_, sessionId, AcpPermissionOutcome::unanswered());
        reverseTurns_.erase(sessionId);
        stoppedOnLinks_.erase(sessionId);
        state->second.beginTurn("", {}, stamp);
        return true;
    }
    if (*turnState == "ended") {
        reverseTurns_.erase(sessionId);
        resumeAndErase(waiters_, sessionId, AcpPermissionOutcome::unanswered());
        const bool stopped = stoppedOnLinks_.erase(sessionId) > 0;
        if (state->second.running) {
            const std::string* reason = AcpProtocol::stringMember(params, "stopReason");
            std::optional<AcpStopReason> ended = reason ? fromRawValue<AcpStopReason>(*reason) : std::nullopt;
            if (stopped) ended = AcpStopReason::cancelled;
            state->second.finishTurn(ended, std::nullopt, stamp);
        } else {
            state->second.clearPending(stamp);
        }
        return true;
    }
    return false;
}

void AcpConnector::publishSessionRecord(const std::string& sessionId) {
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end()) return;
    store_->upsertNow(state->second.record, true);
    if (state->second.record.origin == TaskOrigin::watch) archive_->upsertRecord(id_, state->second.record);
}

void AcpConnector::resolvePermissionElsewhere(const std::string& sessionId, const JSONValue& params,
                                              const std::string& linkId) {
    auto owner = reverseOwner_.find(sessionId);
    const std::string* toolCallId = AcpProtocol::stringMember(params, "toolCallId");
    if (owner == reverseOwner_.end() || owner->second != linkId || !toolCallId) return;
    resolvedElsewhere_[sessionId] = *toolCallId;
    auto state = sessions_.find(sessionId);
    auto waiter = waiters_.find(sessionId);
    if (state == sessions_.end() || !state->second.pending || state->second.pending->toolCall.toolCallId != *toolCallId ||
        waiter == waiters_.end())
        return;
    auto box = waiter->second;
    waiters_.erase(waiter);
    state->second.clearPending(nowText());
    store_->upsertNow(state->second.record, true);
    box->resumeReturning(AcpPermissionOutcome::unanswered());
}

asio::awaitable<bool> AcpConnector::detachReverseLink(std::string linkId) {
    if (!links_.erase(linkId)) co_return false;
    const std::string stamp = nowText();
    std::vector<std::string> released;
    for (auto it = reverseOwner_.begin(); it != reverseOwner_.end();) {
        if (it->second != linkId) {
            ++it;
            continue;
        }
        const std::string sessionId = it->first;
        it = reverseOwner_.erase(it);
        reverseTurns_.erase(sessionId);
        stoppedOnLinks_.erase(sessionId);
        resolvedElsewhere_.erase(sessionId);
        resumeAndErase(waiters_, sessionId, AcpPermissionOutcome::cancelled());
        if (auto state = sessions_.find(sessionId); state != sessions_.end()) {
            if (state->second.running) state->second.finishTurn(AcpStopReason::cancelled, std::nullopt, stamp);
            else state->second.clearPending(stamp);
            state->second.record.controllable = canResumeSession(sessionId, false);
        }
        released.push_back(sessionId);
    }
    for (const auto& sessionId : released) {
        auto state = sessions_.find(sessionId);
        if (reverseOwner_.count(sessionId) || state == sessions_.end()) continue;
        const TaskRecord record = state->second.record;
        if (record.origin == TaskOrigin::watch) archive_->upsertRecord(id_, record);
        store_->upsertNow(record, true);
        releaseLiveOwnership(record.id, sessionId);
    }
    if (!released.empty()) pruneCachedSessions(released.front());
    co_return true;
}

// --- phone prompts through links ---------------------------------------------------------------

asio::awaitable<ConnectorOutcome> AcpConnector::startThroughReverseLink(std::string projectPath, std::string prompt,
                                                                        ImageFiles images) {
    std::optional<std::string> linkId;
    for (const auto& [id, link] : links_)
        if (link.capabilities.newSession) {
            linkId = id;
            break;
        }
    if (!linkId) throw ConnectorError(spec_.name + " 没有配置启动命令，也没有在电脑上运行，没法从手机新建任务");
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    if (prompt.empty()) throw ConnectorError("消息不能为空");
    const ReverseLink link = links_.at(*linkId);
    auto injection = AgentToolsInjection::prepare(tools_ ? tools_() : std::nullopt, *registry_, std::nullopt);
    AcpClient client(link.peer);
    std::string sessionId;
    std::exception_ptr sessionError;
    try {
        sessionId = co_await client.newSession(projectPath, mcpServersFor(injection));
    } catch (...) {
        sessionError = std::current_exception();
    }
    if (sessionError) std::rethrow_exception(co_await describeFailure(sessionError));
    const std::string gone = "电脑上的连接已断开，没能新建任务";
    if (!links_.count(*linkId)) throw ConnectorError(gone);
    auto owner = reverseOwner_.find(sessionId);
    if ((owner != reverseOwner_.end() && owner->second != *linkId) || turns_.count(sessionId))
        throw ConnectorError("agent 返回的会话 " + sessionId + " 已由另一条连接或 Wendro 自己在驱动，没能新建任务");
    const std::string stamp = nowText();
    AcpSessionState state;
    if (auto cached = sessions_.find(sessionId); cached != sessions_.end()) state = cached->second;
    else state = AcpSessionState(newTaskRecord(sessionId, projectPath, stamp));
    state.record.origin = TaskOrigin::watch;
    state.record.controllable = link.capabilities.prompt;
    state.beginTurn(prompt, {}, stamp);
    const std::string taskId = state.record.id;
    reverseOwner_[sessionId] = *linkId;
    loaded_.erase(sessionId);
    const std::string turnId = RandomID::uuid();
    reverseTurns_[sessionId] = turnId;
    sessions_[sessionId] = std::move(state);
    pruneCachedSessions(sessionId);
    if (injection) registry_->bind(injection->token, taskId);
    store_->takeLiveOwnershipNow(taskId, liveOwnerToken_);
    publishSessionRecord(sessionId);
    auto ownerNow = reverseOwner_.find(sessionId);
    auto turnNow = reverseTurns_.find(sessionId);
    if (ownerNow == reverseOwner_.end() || ownerNow->second != *linkId || turnNow == reverseTurns_.end() ||
        turnNow->second != turnId)
        throw ConnectorError(gone);
    jobs_.spawn(executor_, Private::runReversePrompt(weak_from_this(), link.peer, sessionId, prompt, turnId));
    co_return ConnectorOutcome{taskId, true, true};
}

asio::awaitable<ConnectorOutcome> AcpConnector::promptThroughReverseLink(std::string sessionId, std::string taskId,
                                                                         std::string prompt, ImageFiles images) {
    auto owner = reverseOwner_.find(sessionId);
    auto link = owner == reverseOwner_.end() ? links_.end() : links_.find(owner->second);
    if (link == links_.end() || !link->second.capabilities.prompt)
        throw ConnectorError("这个会话正在电脑上运行，请在电脑上继续");
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    if (prompt.empty()) throw ConnectorError("消息不能为空");
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end() || state->second.running) throw ConnectorError("这个会话正在运行，等它这一轮结束再续聊");
    const std::string linkId = link->first;
    auto peer = link->second.peer;
    state->second.beginTurn(prompt, {}, nowText());
    const std::string turnId = RandomID::uuid();
    reverseTurns_[sessionId] = turnId;
    stoppedOnLinks_.erase(sessionId);
    publishSessionRecord(sessionId);
    auto ownerNow = reverseOwner_.find(sessionId);
    auto turnNow = reverseTurns_.find(sessionId);
    if (ownerNow == reverseOwner_.end() || ownerNow->second != linkId || turnNow == reverseTurns_.end() ||
        turnNow->second != turnId)
        throw ConnectorError("电脑上的连接已断开，这条消息没有发出去");
    jobs_.spawn(executor_, Private::runReversePrompt(weak_from_this(), peer, sessionId, prompt, turnId));
    co_return ConnectorOutcome{taskId, true, true};
}

asio::awaitable<void> AcpConnector::Private::runReversePrompt(std::weak_ptr<AcpConnector> connector,
                                                              std::shared_ptr<JSONRPCPeer> peer, std::string sessionId,
                                                              std::string prompt, std::string turnId) {
    AcpClient client(std::move(peer));
    std::optional<AcpStopReason> stopReason;
    std::optional<std::string> error;
    try {
        stopReason = co_await client.prompt(sessionId, std::move(prompt), {});
    } catch (...) {
        error = acpDescribeError(std::current_exception());
    }
    if (auto self = connector.lock()) co_await self->finishReverseTurn(sessionId, turnId, stopReason, error);
}

asio::awaitable<void> AcpConnector::finishReverseTurn(std::string sessionId, std::string turnId,
                                                      std::optional<AcpStopReason> stopReason,
                                                      std::optional<std::string> error) {
    auto turn = reverseTurns_.find(sessionId);
    if (turn == reverseTurns_.end() || turn->second != turnId) co_return;
    reverseTurns_.erase(turn);
    const bool stopped = stoppedOnLinks_.erase(sessionId) > 0;
    auto state = sessions_.find(sessionId);
    if (!reverseOwner_.count(sessionId) || state == sessions_.end() || !state->second.running) co_return;
    resumeAndErase(waiters_, sessionId, AcpPermissionOutcome::unanswered());
    if (stopped) state->second.finishTurn(AcpStopReason::cancelled, std::nullopt, nowText());
    else if (error) state->second.finishTurn(std::nullopt, error, nowText());
    else state->second.finishTurn(stopReason, std::nullopt, nowText());
    publishSessionRecord(sessionId);
}

}  // namespace wendro
