// The connector's state: construction, sessions and their task records, publishing, model
// options, forgetting and deleting sessions, and shutdown.
#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectors/Claude/ClaudeConnectorLaunch.hpp"
#include "WendroConnectors/Claude/ClaudeMessageReader.hpp"
#include "WendroConnectors/Claude/ClaudeProcess.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace wendro {

ClaudeConnector::ClaudeConnector(const asio::any_io_executor& executor, Dependencies dependencies, Options options)
    : Actor(executor), store_(std::move(dependencies.store)), paths_(std::move(dependencies.paths)),
      launcher_(std::move(dependencies.binary), std::move(dependencies.directoryProbe),
                std::move(dependencies.mcpConfigDirectory), std::move(dependencies.environment)),
      clock_(dependencies.clock), tools_(std::move(dependencies.tools)), registry_(std::move(dependencies.registry)),
      pool_(std::move(dependencies.pool)), presenceSweepInterval_(options.presenceSweepInterval),
      approvalTimeout_(options.approvalTimeout), titles_(*this, clock_, pool_, std::move(options.titleRetryDelays)),
      turnEnds_(*this, clock_, pool_, options.turnEndCheckInterval) {
    if (!store_ || !launcher_.complete() || !registry_ || !pool_ || !clock_)
        throw std::invalid_argument("ClaudeConnector: a dependency is missing");
    if (!tools_) tools_ = [] { return std::optional<AgentToolsConfiguration>(); };
}

ClaudeConnector::~ClaudeConnector() = default;

std::shared_ptr<ClaudeConnector> ClaudeConnector::create(const asio::any_io_executor& executor, Dependencies dependencies,
                                                         Options options) {
    std::shared_ptr<ClaudeConnector> connector(new ClaudeConnector(executor, std::move(dependencies), std::move(options)));
    connector->jobs_->spawn(connector->strand(), initialProbe(connector));
    return connector;
}

// --- time, ids and records ---

std::string ClaudeConnector::formatTime(Time time) { return ProtocolJSON::timestamp(time); }

std::string ClaudeConnector::nowText() const { return formatTime(clock_->now()); }

std::string ClaudeConnector::projectName(std::string_view path) {
    std::string_view trimmed = path;
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto parts = PlatformPath::components(trimmed);
    return parts.empty() ? std::string() : parts.back();
}

std::string ClaudeConnector::sessionID(std::string_view taskId) {
    const std::size_t colon = taskId.find(':');
    const std::string_view rest = colon == std::string_view::npos ? taskId : taskId.substr(colon + 1);
    // The id becomes a claude argument and a file name: only the form Claude Code gives its sessions.
    if (rest.empty() || !RandomID::isUUID(rest)) throw ConnectorError("任务 id 不合法：" + std::string(taskId));
    return std::string(rest);
}

ConnectorOutcome ClaudeConnector::outcome(const std::string& sessionID) const {
    return ConnectorOutcome{taskId(sessionID), true, true};
}

ClaudeConnector::Session ClaudeConnector::makeSession(const std::string& sessionID, const std::string& projectPath,
                                                      TaskOrigin origin) const {
    Session session;
    session.sessionID = sessionID;
    session.projectPath = projectPath;
    const std::string name = projectName(projectPath);
    session.title = name.empty() ? std::string(placeholderTitle) : name;
    session.titleSource = TitleSource::placeholder;
    session.status = TaskStatus::running;
    session.origin = origin;
    session.startedAt = session.updatedAt = nowText();
    return session;
}

TaskRecord ClaudeConnector::taskRecord(const Session& session) {
    TaskRecord record;
    record.id = "claude:" + session.sessionID;
    record.agentId = "";
    record.source = TaskSource::claude;
    record.title = session.title;
    record.projectPath = session.projectPath;
    record.projectName = projectName(session.projectPath);
    record.status = session.status;
    record.lastMessage = session.lastMessage;
    record.pendingRequest = session.pendingRequest;
    record.origin = session.origin;
    record.controllable = true;
    record.startedAt = session.startedAt;
    record.updatedAt = session.updatedAt;
    record.model = session.chosenModel ? session.chosenModel : session.model;
    record.effort = session.chosenEffort;
    if (session.status == TaskStatus::failed) record.diagnosis = session.failureDiagnosis;
    return record;
}

std::optional<ClaudeHookEvent> ClaudeConnector::syntheticHookEvent(ClaudeHookEvent::Kind kind, const std::string& sessionID,
                                                                   const std::string& cwd) {
    JSONValue::Object payload;
    payload.emplace("hook_event_name", std::string(ClaudeHookEvent::rawValue(kind)));
    payload.emplace("session_id", sessionID);
    if (!cwd.empty()) payload.emplace("cwd", cwd);
    return parseClaudeHookEvent(JSONValue(std::move(payload)));
}

// --- the one way a session changes ---

ClaudeConnector::Session* ClaudeConnector::findSession(const std::string& sessionID) {
    auto found = sessions_.find(sessionID);
    return found == sessions_.end() ? nullptr : &found->second;
}

TaskHandle ClaudeConnector::spawnCounted(std::string name, asio::awaitable<void> work) {
    return spawnTask(strand(), std::move(name), jobs_->counted(std::move(work)));
}

void ClaudeConnector::updateSession(const ClaudeHookEvent& event, const Change& change) {
    if (turns_.isSuperseded(event.sessionID)) return;
    auto found = sessions_.find(event.sessionID);
    const bool existed = found != sessions_.end();
    const std::optional<TaskStatus> before = existed ? std::optional(found->second.status) : std::nullopt;
    Session session = existed ? found->second : makeSession(event.sessionID, event.cwd, TaskOrigin::desktop);
    if (event.transcriptPath && !event.transcriptPath->empty()) session.transcriptPath = event.transcriptPath;
    change(session, event);
    const Time now = clock_->now();
    const auto active = [](TaskStatus status) {
        return status == TaskStatus::running || status == TaskStatus::waitingApproval;
    };
    if (active(session.status) && (!before || !active(*before))) session.turnStartedAt = now;
    session.updatedAt = formatTime(now);
    sessions_.insert_or_assign(event.sessionID, std::move(session));
    trimSessions();
    resumePresenceSweep();
    titles_.scheduleTitleRefresh(event);
    turnEnds_.scheduleTurnEndCheck();
}

void ClaudeConnector::trimSessions() {
    if (sessions_.size() <= maxSessions) return;
    std::vector<std::pair<std::string, std::string>> byAge;
    for (const auto& [id, session] : sessions_) byAge.emplace_back(session.updatedAt, id);
    std::sort(byAge.begin(), byAge.end());
    const std::size_t excess = sessions_.size() - maxSessions;
    for (std::size_t i = 0; i < excess; ++i) {
        sessions_.erase(byAge[i].second);
        jobs_->spawn(strand(), store_->forgetTask(taskId(byAge[i].second)));
    }
}

// --- publishing ---

asio::awaitable<void> ClaudeConnector::schedulePublish(bool flag) {
    auto previous = lastPublish_;
    auto done = OneShotContinuation<void>::create();
    auto caller = OneShotContinuation<void>::create();
    lastPublish_ = done;
    // A task of its own, so a caller that goes away does not stop the publish or stall the chain.
    jobs_->spawn(strand(), runPublish(shared_from_this(), previous, done, caller, flag));
    co_await caller->value();
}

asio::awaitable<void> ClaudeConnector::runPublish(std::shared_ptr<ClaudeConnector> self,
                                                  std::shared_ptr<OneShotContinuation<void>> previous,
                                                  std::shared_ptr<OneShotContinuation<void>> done,
                                                  std::shared_ptr<OneShotContinuation<void>> caller, bool flag) {
    if (previous) co_await previous->value();
    try {
        co_await self->publishSessions(flag);
    } catch (const std::exception& error) {
        logger("claude").error("发布会话失败：", logPrivate(error.what()));
    }
    done->resumeReturning();
    caller->resumeReturning();
}

asio::awaitable<void> ClaudeConnector::publishSessions(bool flag) {
    std::vector<std::string> ids;
    for (const auto& [id, session] : sessions_) ids.push_back(id);
    auto store = store_;
    for (const std::string& id : ids) {
        auto found = sessions_.find(id);
        if (found == sessions_.end()) continue;
        co_await store->claim(taskRecord(found->second), flag);
    }
    std::vector<TaskRecord> noList;
    co_await store->sync(TaskSource::claude, std::move(noList), makeProjects());
    if (models_.takeModelsChanged()) co_await store->publishSnapshot();
}

std::vector<Project> ClaudeConnector::makeProjects() const {
    std::map<std::string, std::string> latest;
    for (const auto& [id, session] : sessions_) {
        if (session.projectPath.empty()) continue;
        auto& stamp = latest[session.projectPath];
        stamp = std::max(stamp, session.updatedAt);
    }
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const auto& [path, stamp] : latest) ordered.emplace_back(stamp, path);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Project> projects;
    for (const auto& [stamp, path] : ordered) {
        Project project;
        project.agentId = "";
        project.path = path;
        project.name = projectName(path);
        project.lastUsedAt = stamp;
        project.pinned = false;
        projects.push_back(std::move(project));
    }
    return projects;
}

// --- models and effort levels ---

asio::awaitable<void> ClaudeConnector::initialProbe(std::shared_ptr<ClaudeConnector> self) {
    co_await self->probeEfforts(true);
    // The options arrive after construction: the phone learns them with the next snapshot.
    if (self->models_.takeModelsChanged()) co_await self->store_->publishSnapshot();
}

asio::awaitable<void> ClaudeConnector::probeEfforts(bool initial) {
    const std::optional<std::string> location = launcher_.binary();
    std::optional<std::string> resolved = location ? PlatformPath::realPath(*location).value_or(*location)
                                                   : std::optional<std::string>();
    if (!initial && resolved == models_.effortsBinary()) co_return;
    models_.setEffortsBinary(resolved);
    auto job = [location] {
        bool overran = false;
        auto levels = ClaudeSessionHistory::probeEffortLevels(location, &overran);
        return std::make_pair(std::move(levels), overran);
    };
    auto [levels, overran] = co_await offActor(std::move(job));
    // A help text cut off by the timer says nothing of this claude (one slow to load from a busy
    // disk overruns too): the next start or follow-up asks it again.
    if (overran && models_.effortsBinary() == resolved) models_.setEffortsBinary(std::nullopt);
    if (initial) models_.setInitialEfforts(std::move(levels), store_->connectors());
    else models_.setEfforts(std::move(levels), store_->connectors());
}

asio::awaitable<void> ClaudeConnector::refreshEffortLevels() {
    if (auto waiter = models_.waitForFirstProbe()) co_await waiter->value();
    co_await probeEfforts(false);
}

asio::awaitable<void> ClaudeConnector::ready() { co_await onActor(refreshEffortLevels()); }

// --- views ---

asio::awaitable<std::map<std::string, ClaudeConnector::Session>> ClaudeConnector::sessionsSnapshot() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<ClaudeConnector> c) -> asio::awaitable<std::map<std::string, Session>> {
        co_return c->sessions_;
    };
    co_return co_await onActor(body(self));
}

asio::awaitable<std::optional<std::vector<ModelOption>>> ClaudeConnector::currentModelOptions() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<ClaudeConnector> c) -> asio::awaitable<std::optional<std::vector<ModelOption>>> {
        co_return c->models_.modelOptions();
    };
    co_return co_await onActor(body(self));
}

// --- forgetting, deleting and shutting down ---

asio::awaitable<void> ClaudeConnector::archiveOnProjectRemoval(std::string taskId) {
    co_await onActor(forgetTaskHere(std::move(taskId)));
}

asio::awaitable<void> ClaudeConnector::forgetTaskHere(std::string taskId) {
    std::string id;
    try {
        id = sessionID(taskId);
    } catch (const ConnectorError&) {
        co_return;
    }
    turns_.dropQueued(id);
    if (auto found = sessions_.find(id); found != sessions_.end()) {
        const Session session = found->second;
        sessions_.erase(found);
        dropPendingHold(session);
    }
    turns_.releaseEnded(id);
    turns_.supersede(id);
    co_await schedulePublish(true);
}

asio::awaitable<void> ClaudeConnector::deleteDesktopSession(std::string taskId) {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<ClaudeConnector> c, std::string task) -> asio::awaitable<void> {
        const std::string id = sessionIdFromTaskId(ConnectorKind::claude, task);
        if (!RandomID::isUUID(id)) throw ConnectorError("会话 id 不合法");
        auto session = c->sessions_.find(id);
        if (c->turns_.isOwnTurn(id) ||
            (session != c->sessions_.end() &&
             (session->second.status == TaskStatus::running || session->second.status == TaskStatus::waitingApproval)))
            throw ConnectorError("会话还在进行中，等它停下来再删除");
        const std::string projects = c->paths_.projectsDirectory();
        auto job = [id, projects] { ClaudeMessageReader::deleteTranscript(id, projects); };
        co_await c->offActor(std::move(job));
        co_await c->forgetTaskHere(task);
    };
    co_await onActor(body(self, std::move(taskId)));
}

asio::awaitable<void> ClaudeConnector::shutdown() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<ClaudeConnector> c) -> asio::awaitable<void> {
        c->approvals_.answerAllAndClose(ClaudePermissionDecision::deny("Wendro 已停止，这次没有执行"));
        c->turns_.endAll();
        c->titles_.cancelAll();
        c->turnEnds_.cancel();
        c->computer_.stop();
        // The processes just told to end, their output's last news, and the timers.
        co_await c->jobs_->end();
    };
    co_await onActor(body(self));
}

}  // namespace wendro
