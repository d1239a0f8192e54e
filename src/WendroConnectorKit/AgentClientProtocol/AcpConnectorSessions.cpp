// Session listing and task records, loading sessions and their transcripts, and live ownership.
#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentClientProtocol/AcpConnectorInternals.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace wendro {

namespace {

using WallTime = AcpConnector::WallTime;

// A record's time; `otherwise` when its text does not read.
WallTime recordTime(const std::string& text, WallTime otherwise) {
    auto parsed = parseInternetDateTime(text);
    return parsed ? WallTime(*parsed) : otherwise;
}

WallTime sessionTime(const AcpSessionInfo::Time& time) { return std::chrono::time_point_cast<WallTime::duration>(time); }

std::string shortFailureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const JSONRPCPeerError& e) {
        switch (e.kind) {
        case JSONRPCPeerError::Kind::timeout: return "timeout " + e.payload;
        case JSONRPCPeerError::Kind::closed: return "closed";
        case JSONRPCPeerError::Kind::unencodable: return "unencodable " + e.payload;
        }
    } catch (const JSONRPCError& e) {
        return "rpc error " + std::to_string(e.code);
    } catch (const ConnectorError&) {
        return "ConnectorError";
    } catch (const AcpConnectorError&) {
        return "AcpConnectorError";
    } catch (const std::system_error&) {
        return "system_error";
    } catch (...) {
    }
    return "error";
}

}  // namespace

// --- task ids and records ----------------------------------------------------------------------

std::string AcpConnector::requireSessionId(const std::string& taskId) const {
    auto sessionId = identity_.sessionIdOfTask(taskId);
    if (!sessionId) throw ConnectorError("任务 id 不属于这个 agent：" + taskId);
    return *sessionId;
}

TaskRecord AcpConnector::taskRecordForListed(const AcpSessionInfo& info, WallTime now) const {
    TaskRecord record;
    record.id = identity_.taskId(info.sessionId);
    record.agentId = "";
    record.source = identity_.taskSource();
    record.projectPath = info.cwd;
    record.projectName = SessionFormatting::projectName(info.cwd);
    record.title = SessionFormatting::clipped(AcpText::foldLines(info.title.value_or("")), AcpSessionState::titleLimit);
    if (record.title.empty()) record.title = record.projectName.empty() ? info.sessionId : record.projectName;
    const bool recent = info.updatedAt && now - sessionTime(*info.updatedAt) <= recentActivity;
    record.status = recent ? TaskStatus::completed : TaskStatus::idle;
    record.origin = TaskOrigin::desktop;
    record.controllable = canResumeSession(info.sessionId, false);
    record.updatedAt = ProtocolJSON::timestamp(info.updatedAt ? sessionTime(*info.updatedAt) : now);
    record.startedAt = record.updatedAt;
    record.connectorId = identity_.recordConnectorId();
    return record;
}

AcpSessionState AcpConnector::storeTaskRecord(const std::string& sessionId, const std::string& taskId) const {
    if (auto cached = sessions_.find(sessionId); cached != sessions_.end()) return cached->second;
    auto record = store_->taskNow(taskId);
    if (!record) throw ConnectorError("本机没有这个任务：" + taskId);
    record->artifacts.reset();
    record->systemPermission.reset();
    return AcpSessionState(std::move(*record));
}

void AcpConnector::pruneCachedSessions(const std::string& keeping) {
    std::vector<std::pair<std::string, AcpSessionState*>> withTranscript;
    for (auto& [sessionId, state] : sessions_)
        if (!state.transcript.items.empty()) withTranscript.emplace_back(sessionId, &state);
    if (withTranscript.size() <= transcriptLimit_) return;
    std::vector<std::pair<std::string, AcpSessionState*>> candidates;
    for (auto& entry : withTranscript) {
        const std::string& sessionId = entry.first;
        const AcpSessionState& state = *entry.second;
        if (sessionId == keeping || turns_.count(sessionId) || loads_.count(sessionId) || preparing_.count(sessionId)) continue;
        if (reverseOwner_.count(sessionId) && (state.running || state.pending)) continue;
        candidates.push_back(entry);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second->record.updatedAt < b.second->record.updatedAt; });
    const std::size_t excess = std::min(withTranscript.size() - transcriptLimit_, candidates.size());
    for (std::size_t i = 0; i < excess; ++i) {
        candidates[i].second->transcript.clear();
        if (knownCapabilities_ && knownCapabilities_->loadSession) loaded_.erase(candidates[i].first);
    }
}

bool AcpConnector::isSessionHeld(const std::string& sessionId) const {
    return turns_.count(sessionId) || waiters_.count(sessionId) || loaded_.count(sessionId) || reverseOwner_.count(sessionId) ||
           preparing_.count(sessionId) || loads_.count(sessionId);
}

// --- listing -----------------------------------------------------------------------------------

asio::awaitable<std::vector<TaskRecord>> AcpConnector::listTasks() {
    const WallTime now = clock_.now();
    std::set<std::string> localIds;
    for (const auto& record : localTasks_) localIds.insert(record.id);
    std::map<std::string, TaskRecord> byId;
    // While a phone start waits for its session, a session nobody has seen yet may be that one:
    // listed now it would reach the phone as begun at the computer. The next listing has it.
    auto heldBack = [&](const std::string& taskId) {
        if (startsAwaitingSession_ == 0 || byId.count(taskId) || store_->taskNow(taskId)) return false;
        heldBackForAStart_ = true;
        return true;
    };

    for (const auto& [sessionId, info] : listed_) {
        TaskRecord record = taskRecordForListed(info, now);
        if (sessionDatabase_ && localBaselined_) {
            const bool covered = localCoverageStart_ && recordTime(record.updatedAt, WallTime::max()) < *localCoverageStart_;
            if (!covered && !localIds.count(record.id)) continue;
        }
        if (heldBack(record.id)) continue;
        byId[record.id] = std::move(record);
    }

    for (TaskRecord record : archive_->records(id_)) {
        const auto sessionId = identity_.sessionIdOfTask(record.id);
        if (sessionId) {
            auto listed = listed_.find(*sessionId);
            if (listed != listed_.end() && listed->second.updatedAt &&
                sessionTime(*listed->second.updatedAt) > recordTime(record.updatedAt, WallTime::min())) {
                record.updatedAt = ProtocolJSON::timestamp(sessionTime(*listed->second.updatedAt));
                std::string title = AcpText::foldLines(listed->second.title.value_or(""));
                if (!title.empty()) record.title = SessionFormatting::clipped(title, AcpSessionState::titleLimit);
            }
        }
        auto updated = parseInternetDateTime(record.updatedAt);
        if (updated && now - *updated > listingWindow) continue;
        if (isActive(record.status)) {
            record.status = TaskStatus::interrupted;
            record.pendingRequest.reset();
        }
        if (updated && now - *updated > recentActivity) record.status = TaskStatus::idle;
        if (sessionId) record.controllable = canResumeSession(*sessionId, record.controllable);
        byId[record.id] = std::move(record);
    }

    for (const auto& [sessionId, state] : sessions_) {
        TaskRecord record = state.record;
        record.controllable = canResumeSession(sessionId, record.controllable);
        byId[record.id] = std::move(record);
    }

    for (TaskRecord record : localTasks_) {
        const auto sessionId = identity_.sessionIdOfTask(record.id);
        if (!sessionId || turns_.count(*sessionId) || reverseOwner_.count(*sessionId) || heldBack(record.id)) continue;
        if (auto stored = byId.find(record.id); stored != byId.end()) {
            if (record.updatedAt < stored->second.updatedAt) continue;
            record.origin = stored->second.origin;
        }
        record.controllable = spec_.executable.has_value();
        byId[record.id] = std::move(record);
    }

    std::vector<TaskRecord> tasks;
    tasks.reserve(byId.size());
    for (auto& [taskId, record] : byId)
        if (!AcpProtocol::isCheckFolder(record.projectPath)) tasks.push_back(std::move(record));
    co_return tasks;
}

asio::awaitable<void> AcpConnector::refreshSessionList() {
    if (!spec_.executable) co_return;
    if (knownCapabilities_ && !knownCapabilities_->listSessions) co_return;
    ++activeListRefreshes_;
    std::exception_ptr error;
    try {
        Running running = co_await ensureRunning(std::nullopt);
        if (running.capabilities.listSessions) {
            const WallTime started = clock_.now();
            AcpClient::SessionList list = co_await running.client.listSessions(listPageLimit);
            std::map<std::string, AcpSessionInfo> kept;
            std::set<std::string> all;
            for (const auto& info : list.sessions) {
                all.insert(info.sessionId);
                if (!info.updatedAt || started - sessionTime(*info.updatedAt) <= listingWindow)
                    kept.try_emplace(info.sessionId, info);
            }
            listed_ = std::move(kept);
            listedOnce_ = true;
            if (list.complete) co_await applySourceListing(std::move(all), WallTime::min(), started);
            if (onTasksChanged_) co_await onTasksChanged_();
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) acpLog().error("acp list failed for ", logPublic(id_), ": ", logPublic(shortFailureText(error)));
    --activeListRefreshes_;
    scheduleIdleStop();
}

asio::awaitable<void> AcpConnector::scanSessionDatabase() {
    if (!sessionDatabase_ || isShutDown_) co_return;
    std::error_code missing;
    if (!std::filesystem::exists(sessionDatabase_->databasePath(), missing)) co_return;
    const WallTime scanTime = clock_.now();
    AgentSessionDatabase::Listing listing;
    std::exception_ptr failure;
    try {
        listing = co_await sessionDatabase_->recentSessionsAsync(scanTime);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const BusyStorePatience::Failure kind = BusyStorePatience::kindOf(failure);
        const LogValue<std::string> reason{describeException(failure),
                                           kind.namesNoUserData ? LogPrivacy::Public : LogPrivacy::Auto};
        if (scanBusy_.waitsOut(kind, clock_.steadyNow())) acpLog().debug("opencode store busy, kept the last read: ", reason);
        else acpLog().error("opencode local session scan failed: ", reason);
        co_return;
    }
    scanBusy_.succeeded();
    const bool changed = !localBaselined_ || listing.tasks != localTasks_;
    localTasks_ = std::move(listing.tasks);
    localBaselined_ = true;
    localCoverageStart_ = listing.oldestIncluded;
    std::set<std::string> ids;
    for (const auto& record : localTasks_)
        if (auto sessionId = identity_.sessionIdOfTask(record.id)) ids.insert(*sessionId);
    const bool removed = co_await applySourceListing(std::move(ids), localCoverageStart_.value_or(WallTime::min()), scanTime);
    if ((changed || removed) && onTasksChanged_) co_await onTasksChanged_();
}

std::map<std::string, WallTime> AcpConnector::archivedSessionDates() const {
    std::map<std::string, WallTime> dates;
    for (const auto& record : archive_->records(id_))
        if (auto sessionId = identity_.sessionIdOfTask(record.id))
            dates[*sessionId] = recordTime(record.updatedAt, WallTime::max());
    for (const auto& [sessionId, state] : sessions_) {
        const WallTime cached = recordTime(state.record.updatedAt, WallTime::max());
        auto known = dates.find(sessionId);
        dates[sessionId] = known == dates.end() ? cached : std::max(cached, known->second);
    }
    return dates;
}

void AcpConnector::markSeenInSource(const std::set<std::string>& ids) {
    const auto known = archivedSessionDates();
    std::set<std::string> seen;
    for (const auto& id : seenInSource_)
        if (known.count(id)) seen.insert(id);
    for (const auto& id : ids)
        if (known.count(id)) seen.insert(id);
    seenInSource_ = std::move(seen);
}

asio::awaitable<bool> AcpConnector::applySourceListing(std::set<std::string> ids, WallTime since, WallTime now) {
    markSeenInSource(ids);
    const auto known = archivedSessionDates();
    std::vector<std::string> vanished;
    for (const auto& [sessionId, date] : known) {
        if (!seenInSource_.count(sessionId) || ids.count(sessionId) || isSessionHeld(sessionId)) continue;
        if (date >= since && date < now) vanished.push_back(sessionId);
    }
    if (vanished.empty()) co_return false;
    std::set<std::string> taskIds;
    for (const auto& sessionId : vanished) {
        sessions_.erase(sessionId);
        listed_.erase(sessionId);
        seenInSource_.erase(sessionId);
        taskIds.insert(identity_.taskId(sessionId));
    }
    archive_->removeRecords(id_, taskIds);
    co_return true;
}

// --- loading sessions --------------------------------------------------------------------------

asio::awaitable<void> AcpConnector::loadSession(std::string sessionId, std::string taskId, Running running, bool needsHistory) {
    if (loaded_.count(sessionId)) co_return;
    if (needsHistory && !running.capabilities.loadSession)
        throw AcpConnectorError(AcpConnectorError::Reason::transcriptUnavailable, spec_.name + " 不支持读取之前的会话");
    if (auto inFlight = loads_.find(sessionId); inFlight != loads_.end()) {
        auto shared = inFlight->second;
        co_await shared->wait();
        co_return;
    }
    if (!running.capabilities.loadSession && !running.capabilities.resumeSession)
        throw ConnectorError(spec_.name + " 不支持续聊或读取之前的会话");
    const bool resume = !running.capabilities.loadSession;
    auto outcome = std::make_shared<AcpSharedOutcome<bool>>();
    loads_[sessionId] = outcome;
    jobs_.spawn(executor_, Private::runLoad(shared_from_this(), sessionId, taskId, running, resume, outcome));
    std::exception_ptr error;
    try {
        co_await outcome->wait();
    } catch (...) {
        error = std::current_exception();
    }
    if (auto entry = loads_.find(sessionId); entry != loads_.end() && entry->second == outcome) loads_.erase(entry);
    if (error) std::rethrow_exception(error);
}

asio::awaitable<void> AcpConnector::Private::runLoad(std::shared_ptr<AcpConnector> self, std::string sessionId,
                                                     std::string taskId, Running running, bool resume,
                                                     std::shared_ptr<AcpSharedOutcome<bool>> outcome) {
    try {
        if (resume) co_await self->loadSessionWithResume(sessionId, taskId, running);
        else co_await self->loadSessionWithLoad(sessionId, taskId, running);
        outcome->succeed(true);
    } catch (...) {
        outcome->fail(std::current_exception());
    }
}

asio::awaitable<void> AcpConnector::loadSessionWithLoad(std::string sessionId, std::string taskId, Running running) {
    AcpSessionState starting = storeTaskRecord(sessionId, taskId);
    AcpSessionState replay = starting;
    replay.transcript.clear();
    auto injection = AgentToolsInjection::prepare(tools_ ? tools_() : std::nullopt, *registry_, taskId);
    if (reverseOwner_.count(sessionId)) throw AcpTakenOverByReverse();
    replays_[sessionId] = std::move(replay);
    const std::string cwd = starting.record.workingDirectory();
    std::exception_ptr requestError;
    try {
        co_await running.client.loadSession(sessionId, cwd, mcpServersFor(injection));
    } catch (...) {
        requestError = std::current_exception();
    }
    if (requestError) {
        replays_.erase(sessionId);
        std::rethrow_exception(co_await describeFailure(requestError));
    }
    if (reverseOwner_.count(sessionId)) {
        replays_.erase(sessionId);
        throw AcpTakenOverByReverse();
    }
    if (!running_ || running_->generation != running.generation) {
        replays_.erase(sessionId);
        throw ConnectorError("agent 进程已重启，请重试");
    }
    co_await reportHealthy();
    if (injection) registry_->bind(injection->token, taskId);
    auto replayed = replays_.find(sessionId);
    if (reverseOwner_.count(sessionId) || replayed == replays_.end()) {
        replays_.erase(sessionId);
        throw AcpTakenOverByReverse();
    }
    AcpSessionState committed = std::move(replayed->second);
    replays_.erase(replayed);
    committed.transcript.isComplete = true;
    std::optional<TaskRecord> previous;
    if (auto cached = sessions_.find(sessionId); cached != sessions_.end()) previous = cached->second.record;
    const TaskRecord record = committed.record;
    sessions_[sessionId] = std::move(committed);
    loaded_.insert(sessionId);
    pruneCachedSessions(sessionId);
    if (previous && *previous != record) store_->upsertNow(record, true);
}

asio::awaitable<void> AcpConnector::loadSessionWithResume(std::string sessionId, std::string taskId, Running running) {
    AcpSessionState starting = storeTaskRecord(sessionId, taskId);
    auto injection = AgentToolsInjection::prepare(tools_ ? tools_() : std::nullopt, *registry_, taskId);
    if (reverseOwner_.count(sessionId)) throw AcpTakenOverByReverse();
    const std::string cwd = starting.record.workingDirectory();
    std::exception_ptr requestError;
    try {
        co_await running.client.resumeSession(sessionId, cwd, mcpServersFor(injection));
    } catch (...) {
        requestError = std::current_exception();
    }
    if (requestError) std::rethrow_exception(co_await describeFailure(requestError));
    if (reverseOwner_.count(sessionId)) throw AcpTakenOverByReverse();
    if (!running_ || running_->generation != running.generation) throw ConnectorError("agent 进程已重启，请重试");
    co_await reportHealthy();
    if (injection) registry_->bind(injection->token, taskId);
    if (reverseOwner_.count(sessionId)) throw AcpTakenOverByReverse();
    auto cached = sessions_.find(sessionId);
    if (cached == sessions_.end()) sessions_.emplace(sessionId, std::move(starting));
    else cached->second.transcript.isComplete = false;
    loaded_.insert(sessionId);
}

// --- transcripts -------------------------------------------------------------------------------

bool AcpConnector::hasTranscript(const std::string& sessionId) const {
    auto state = sessions_.find(sessionId);
    return state != sessions_.end() && !state->second.transcript.items.empty();
}

TranscriptWindow::Result AcpConnector::serve(const std::string& sessionId, std::int64_t limit) const {
    auto state = sessions_.find(sessionId);
    if (state == sessions_.end()) return {};
    return TranscriptWindow::recent(state->second.transcript.entries(), limit);
}

asio::awaitable<TranscriptWindow::Result> AcpConnector::messages(std::string taskId, std::int64_t limit) {
    const std::string sessionId = requireSessionId(taskId);
    lastCommandActivity_ = clock_.now();
    // The agent's own database first; without one (or when it cannot be read) the agent itself
    // loads the session, so the phone never meets a bare SQLite text.
    if (sessionDatabase_ && sessionDatabase_->databaseExists() && !turns_.count(sessionId) && !reverseOwner_.count(sessionId)) {
        std::optional<MessageReader::Transcript> transcript;
        try {
            transcript = co_await sessionDatabase_->transcript(taskId, limit);
        } catch (const SQLiteError& error) {
            acpLog().error("opencode transcript read failed: ", logPublic(std::string(error.what())));
        }
        if (transcript) co_return TranscriptWindow::Result{std::move(transcript->entries), transcript->hasMore};
    }
    if (sessions_.count(sessionId)) {
        const bool live = turns_.count(sessionId) || reverseOwner_.count(sessionId) || loaded_.count(sessionId);
        const bool cannotLoad = !knownCapabilities_ || !knownCapabilities_->loadSession;
        if (live || (cannotLoad && hasTranscript(sessionId))) co_return serve(sessionId, limit);
    }
    commandBegins();
    std::optional<TranscriptWindow::Result> result;
    std::exception_ptr error;
    try {
        Running running = co_await ensureRunning(spec_.name + " 没有配置启动命令，读不到对话记录");
        co_await loadSession(sessionId, taskId, running, true);
        result = serve(sessionId, limit);
    } catch (const AcpTakenOverByReverse&) {
        result = serve(sessionId, limit);
    } catch (...) {
        if (hasTranscript(sessionId)) result = serve(sessionId, limit);
        else error = std::current_exception();
    }
    commandEnds();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

std::optional<TranscriptWindow::Result> AcpConnector::cachedMessages(const std::string& taskId, std::int64_t limit) const {
    auto sessionId = identity_.sessionIdOfTask(taskId);
    if (!sessionId) return std::nullopt;
    auto state = sessions_.find(*sessionId);
    if (state == sessions_.end() || !state->second.transcript.isComplete || state->second.transcript.items.empty())
        return std::nullopt;
    return TranscriptWindow::recent(state->second.transcript.entries(), limit);
}

bool AcpConnector::isSessionLive(const std::string& taskId) const {
    auto sessionId = identity_.sessionIdOfTask(taskId);
    if (!sessionId) return false;
    return turns_.count(*sessionId) || loaded_.count(*sessionId);
}

bool AcpConnector::isTurnOrApprovalPending(const std::string& taskId) const {
    auto sessionId = identity_.sessionIdOfTask(taskId);
    if (!sessionId) return false;
    return turns_.count(*sessionId) || waiters_.count(*sessionId);
}

// --- live ownership ----------------------------------------------------------------------------

void AcpConnector::releaseLiveOwnership(const std::string& taskId, const std::string& sessionId) {
    if (turns_.count(sessionId) || reverseOwner_.count(sessionId)) return;
    store_->releaseLiveOwnershipNow(taskId, liveOwnerToken_);
    spawnTask(executor_, "acp.releaseOwnership",
              Private::runDelayedRelease(weak_from_this(), store_, liveOwnerToken_, &clock_, taskId, sessionId));
}

void AcpConnector::releaseLiveOwnershipIfIdle(const std::string& taskId, const std::string& sessionId) {
    if (turns_.count(sessionId) || reverseOwner_.count(sessionId) || preparing_.count(sessionId) || loads_.count(sessionId))
        return;
    store_->releaseLiveOwnershipNow(taskId, liveOwnerToken_);
}

// Not a delayed call (callLater): once the connector is gone the release still happens, through
// the store it holds, where a delayed call would call nothing.
asio::awaitable<void> AcpConnector::Private::runDelayedRelease(std::weak_ptr<AcpConnector> connector,
                                                               std::shared_ptr<ConnectorStore> store, OwnerToken token,
                                                               Clock* clock, std::string taskId, std::string sessionId) {
    try {
        co_await clock->sleepFor(std::chrono::seconds(1));
    } catch (...) {
        // Released all the same.
    }
    if (auto self = connector.lock()) self->releaseLiveOwnershipIfIdle(taskId, sessionId);
    else store->releaseLiveOwnershipNow(taskId, token);
}

}  // namespace wendro
