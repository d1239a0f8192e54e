#include "WendroConnectors/Dsh/DshConnector.hpp"

#include "WendroConnectorKit/Dispatch/DirectoryProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"

#include <sys/stat.h>

namespace wendro {
namespace {


constexpr std::chrono::seconds openTurnRecentWindow{300};

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The first pass of the search: a folder named by the id itself in any group; then the escaped names.
std::optional<std::string> searchLogFile(const std::string& sessions, const std::string& sessionId) {
    const auto groups = FileSystemAccess::standard().contentsOfDirectory(sessions).value_or(std::vector<std::string>{});
    for (const auto& group : groups) {
        if (auto found = DshSessionFiles::logFile(PlatformPath::join(PlatformPath::join(sessions, group), sessionId))) return found;
    }
    for (const auto& group : groups) {
        const std::string folder = PlatformPath::join(sessions, group);
        for (const auto& name : FileSystemAccess::standard().contentsOfDirectory(folder).value_or(std::vector<std::string>{})) {
            if (name.find('~') == std::string::npos || DshSessionScanner::sessionId(name) != sessionId) continue;
            if (auto found = DshSessionFiles::logFile(PlatformPath::join(folder, name))) return found;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> forwardAcpHealth(std::weak_ptr<DshConnector> weak, ConnectorInfo::Status status,
                                       std::optional<std::string> message);
asio::awaitable<void> forwardTasksChanged(std::weak_ptr<DshConnector> weak);

}  // namespace

DshConnector::Timing DshConnector::Timing::standard() { return Timing{5, 30, 60, 30, 5, 3, 20}; }

std::shared_ptr<DshConnector> DshConnector::make(asio::any_io_executor executor, Options options) {
    std::shared_ptr<DshConnector> connector(new DshConnector(executor, options));
    connector->makeEmbeddedAcp(std::move(options));
    return connector;
}

// The embedded connector's callbacks hold this connector weakly, so it is made once the
// connector is owned.
void DshConnector::makeEmbeddedAcp(Options options) {
    std::weak_ptr<DshConnector> weak = weak_from_this();
    AcpConnector::Options o;
    const auto installed = installation_();
    o.spec = installed ? installed->agentSpec(paths_.home) : DshInstallation::agentSpecWithoutProgram(paths_.home);
    o.identity = AcpTaskIdentity::builtin(TaskSource::dsh);
    o.store = store_;
    o.launcher = std::move(options.launcher);
    o.tools = tools_;
    o.registry = registry_;
    o.archive = std::move(options.archive);
    o.directoryProbe = std::make_shared<DirectoryProbe>(2.0, options.homeDirectory, clock_);
    o.clientVersion = std::move(options.clientVersion);
    o.idleTimeout = 0;
    o.initializeTimeout = 10;
    o.clock = &clock_;
    o.onHealth = [weak](std::string, ConnectorInfo::Status status, std::optional<std::string> message, bool) {
        return forwardAcpHealth(weak, status, std::move(message));
    };
    o.onTasksChanged = [weak] { return forwardTasksChanged(weak); };
    o.homeDirectory = std::move(options.homeDirectory);
    o.baseEnvironment = std::move(options.baseEnvironment);
    acp_ = AcpConnector::make(executor_, std::move(o));
}

DshConnector::DshConnector(asio::any_io_executor executor, const Options& o)
    : executor_(executor),
      paths_(o.home),
      store_(o.store),
      tools_(o.tools),
      registry_(o.registry),
      installation_(o.installation ? o.installation : Installation([] { return std::optional<DshInstallation>(); })),
      transcriptRunner_(o.transcriptRunner),
      clock_(*o.clock),
      timing_(o.timing),
      onHealth_(o.onHealth),
      pool_(o.pool) {}

DshConnector::~DshConnector() {
    cancelLoop();
}

void DshConnector::cancelLoop() {
    if (loop_) loop_->cancel();
    loop_.reset();
}

void DshConnector::start() {
    if (loop_ || isShutDown_) return;
    loop_ = spawnTask(executor_, "dsh.loop", runLoop(weak_from_this(), timing_.tick));
}

asio::awaitable<void> DshConnector::runLoop(std::weak_ptr<DshConnector> weak, double tick) {
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->tick();
        }
        co_await systemClock().sleepFor(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(tick)));
    }
}

asio::awaitable<void> DshConnector::stop() {
    cancelLoop();
    co_await discardToolsContexts();
    desktopHandoffs_.clear();
    web_.reset();
    hasBaseline_ = false;
    scanned_.reset();
    live_.clear();
    if (acp_) co_await acp_->stop();
}

asio::awaitable<void> DshConnector::stopEmbeddedAcp() {
    co_await discardToolsContexts();
    if (acp_) co_await acp_->stopProcess();
}

asio::awaitable<void> DshConnector::shutdown() {
    isShutDown_ = true;
    desktopHandoffs_.clear();
    cancelLoop();
    co_await discardToolsContexts();
    web_.reset();
    if (acp_) co_await acp_->shutdown();
}

std::optional<int> DshConnector::webPort() const {
    if (!web_) return std::nullopt;
    return web_->port;
}

// --- health ---

asio::awaitable<void> DshConnector::reportHealth() {
    if (lastHealth_ && onHealth_) co_await onHealth_(lastHealth_->first, lastHealth_->second);
}

asio::awaitable<void> DshConnector::setAcpHealth(ConnectorInfo::Status status, std::optional<std::string> message) {
    if (status == ConnectorInfo::Status::ok) {
        acpHealth_.reset();
    } else {
        acpHealth_ = Health{status, std::move(message)};
    }
    co_await refreshHealth();
}

asio::awaitable<void> DshConnector::refreshHealth() {
    Health health;
    if (acpHealth_) {
        health = *acpHealth_;
    } else if (installation_()) {
        health = {ConnectorInfo::Status::ok, std::nullopt};
    } else if (web_) {
        health = {ConnectorInfo::Status::degraded, "没找到 dsh 可执行文件：电脑上的会话能看能续聊，但不能从手机新建任务"};
    } else {
        health = {ConnectorInfo::Status::degraded, "没找到 dsh 可执行文件，只能看电脑上的会话"};
    }
    if (lastHealth_ == health) co_return;
    lastHealth_ = health;
    if (onHealth_) co_await onHealth_(health.first, health.second);
}

namespace {

asio::awaitable<void> forwardAcpHealth(std::weak_ptr<DshConnector> weak, ConnectorInfo::Status status,
                                       std::optional<std::string> message) {
    if (auto self = weak.lock()) co_await self->setAcpHealth(status, std::move(message));
}

asio::awaitable<void> forwardTasksChanged(std::weak_ptr<DshConnector> weak) {
    if (auto self = weak.lock()) co_await self->publishAllSessions();
}

}  // namespace

// --- the loop ---

asio::awaitable<bool> DshConnector::prepareAcpLaunch() {
    const auto installed = installation_();
    if (acp_) acp_->updateSpec(installed ? installed->agentSpec(paths_.home) : DshInstallation::agentSpecWithoutProgram(paths_.home));
    co_return installed.has_value();
}

asio::awaitable<void> DshConnector::tick() {
    if (!isActive()) co_return;
    co_await prepareAcpLaunch();
    co_await handOffToDesktop();
    if (!isActive()) co_return;
    if (web_) {
        co_await refreshHealth();
        co_return;
    }
    co_await scanLocalSessions();
    co_await publishAllSessions();
    co_await refreshHealth();
}

// Phone sessions go to a linked desktop host so that they show in the desktop app too; without
// such a host the entries wait.
asio::awaitable<void> DshConnector::handOffToDesktop() {
    if (!web_ || !web_->isDesktopHost || !isActive()) co_return;
}

// --- sessions on disk ---

asio::awaitable<void> DshConnector::scanLocalSessions() {
    if (!scanner_) {
        std::weak_ptr<DshConnector> weak = weak_from_this();
        DshSessionScanner::Headers headers = [weak](std::vector<std::string> files) { return headersOf(weak, std::move(files)); };
        Clock* clock = &clock_;
        scanner_ = std::make_unique<DshSessionScanner>(paths_, [clock] { return clock->now(); }, std::move(headers), pool_);
    }
    const auto summaries = co_await scanner_->scan();
    std::map<std::string, DshSessionSummary> byId;
    for (const auto& summary : summaries) byId.emplace(summary.sessionId, summary);
    scanned_ = std::move(byId);
    hasBaseline_ = true;
}

asio::awaitable<std::map<std::string, DshSessionHeader>> DshConnector::headersOf(std::weak_ptr<DshConnector> weak,
                                                                                std::vector<std::string> files) {
    std::optional<std::string> node;
    DshTranscriptDecoder::Runner runner;
    if (auto self = weak.lock()) {
        const auto installed = self->installation_();
        if (installed) node = installed->node;
        runner = self->transcriptRunner_;
    } else {
        co_return std::map<std::string, DshSessionHeader>{};
    }
    const DshTranscriptDecoder decoder{node, runner};
    co_return co_await decoder.headers(std::move(files));
}

std::vector<DshSessionFacts> DshConnector::scannedFacts(DshTime now) const {
    std::vector<DshSessionFacts> facts;
    if (!scanned_) return facts;
    for (const auto& [id, summary] : *scanned_) {
        const bool recentOpenTurn = summary.hasOpenTurn && now - summary.updatedAt <= openTurnRecentWindow;
        facts.push_back(DshSessionFacts{id, summary.cwd, summary.title, summary.createdAt, summary.updatedAt, false, recentOpenTurn});
    }
    return facts;
}

asio::awaitable<bool> DshConnector::syncAcpSessionSource(const std::vector<TaskRecord>& acpTasks,
                                                         const std::vector<DshSessionFacts>& facts) {
    std::set<std::string> ids;
    for (const auto& f : facts) ids.insert(f.sessionId);
    bool orphans = false;
    for (const auto& task : acpTasks) {
        if (task.source != TaskSource::dsh || !task.id.starts_with("dsh:")) continue;
        const std::string rest = task.id.substr(4);
        if (!rest.empty() && !ids.contains(rest)) orphans = true;
    }
    if (!orphans) {
        acp_->markSeenInSource(ids);
        co_return false;
    }
    const std::string sessions = paths_.sessionsDirectory();
    std::optional<std::set<std::string>> listed;
    if (pool_) {
        auto job = [sessions] { return DshSessionScanner::sessionIds(sessions); };
        listed = co_await pool_->run(std::move(job));
    } else {
        listed = DshSessionScanner::sessionIds(sessions);
    }
    if (!listed || !acp_) co_return false;
    co_return co_await acp_->applySourceListing(std::move(*listed), AcpConnector::WallTime::min(), now());
}

asio::awaitable<void> DshConnector::publishAllSessions() {
    if (!hasBaseline_ || !isActive() || !acp_) co_return;
    const auto generation = ++reconcileGeneration_;
    const DshTime at = now();
    if (!scanned_) co_return;
    const auto facts = scannedFacts(at);
    const bool controllable = web_.has_value() || installation_().has_value();
    auto acpTasks = co_await acp_->listTasks();
    if (co_await syncAcpSessionSource(acpTasks, facts)) acpTasks = co_await acp_->listTasks();
    auto records = DshSessionFacts::taskRecords(facts, acpTasks, live_, controllable, at);
    if (generation != reconcileGeneration_ || !hasBaseline_ || !loop_) co_return;
    auto store = store_;
    auto body = [store, records = std::move(records)] {
        store->sync(TaskSource::dsh, records, SessionFormatting::projects(records, store->identity().agentId));
    };
    co_await store->onStore(std::move(body));
}

std::string DshConnector::requireSessionId(std::string_view taskId) {
    const auto sessionId = AcpTaskIdentity::builtin(TaskSource::dsh).sessionIdOfTask(taskId);
    if (!sessionId || sessionId->empty()) throw ConnectorError("任务 id 不属于 DeepSeek Harness：" + std::string(taskId));
    // The id becomes part of paths and agent arguments.
    if (!isSafeSessionId(*sessionId)) throw ConnectorError("任务 id 不合法：" + std::string(taskId));
    return *sessionId;
}

asio::awaitable<std::optional<std::string>> DshConnector::logFileURL(std::string sessionId) {
    if (!isSafeSessionId(sessionId)) co_return std::nullopt;
    if (scanned_) {
        if (const auto found = scanned_->find(sessionId); found != scanned_->end() && fileExists(found->second.logFile))
            co_return found->second.logFile;
    }
    if (const auto cached = logFiles_.find(sessionId); cached != logFiles_.end() && fileExists(cached->second)) co_return cached->second;
    const std::string sessions = paths_.sessionsDirectory();
    std::optional<std::string> found;
    if (pool_) {
        auto job = [sessions, sessionId] { return searchLogFile(sessions, sessionId); };
        found = co_await pool_->run(std::move(job));
    } else {
        found = searchLogFile(sessions, sessionId);
    }
    if (found) logFiles_[sessionId] = *found;
    co_return found;
}

asio::awaitable<TranscriptWindow::Result> DshConnector::sessionLog(std::string taskId, std::int64_t limit) {
    const std::string sessionId = requireSessionId(taskId);
    if (acp_ && acp_->isSessionLive(taskId)) {
        if (auto cached = acp_->cachedMessages(taskId, limit)) co_return std::move(*cached);
    }
    std::exception_ptr failure;
    if (const auto file = co_await logFileURL(sessionId)) {
        const auto installed = installation_();
        const DshTranscriptDecoder decoder{installed ? installed->node : std::nullopt, transcriptRunner_};
        try {
            const DshSessionLog log = co_await decoder.read(*file, transcriptTailBytes);
            co_return DshTranscriptParser::messages(log.events, limit, log.truncated);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    throw ConnectorError("没找到这个 DeepSeek Harness 会话的记录");
}

// --- phone commands ---

asio::awaitable<ConnectorOutcome> DshConnector::startTask(std::string projectPath, std::string prompt, ImageFiles images) {
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    if (!co_await prepareAcpLaunch() || !acp_) {
        throw ConnectorError("本机没找到 DeepSeek Harness 的可执行文件（dsh），没法从手机新建任务", false,
                             FailureDiagnosis::agentNotInstalled());
    }
    const std::string cwd = PlatformPath::realPath(projectPath).value_or(projectPath);
    auto acp = acp_;
    ConnectorOutcome outcome = co_await acp->startTask(cwd, std::move(prompt), {});
    if (isActive()) desktopHandoffs_[requireSessionId(outcome.taskId)] = DesktopHandoff{cwd, std::nullopt};
    co_return outcome;
}

asio::awaitable<ConnectorOutcome> DshConnector::followUp(std::string taskId, std::string prompt, ImageFiles images) {
    if (!images.empty()) throw ConnectorError(std::string(ConnectorRefusal::noImages));
    requireSessionId(taskId);
    auto acp = acp_;
    if (acp && acp->isSessionLive(taskId)) co_return co_await acp->followUp(std::move(taskId), std::move(prompt), {});
    if (!co_await prepareAcpLaunch() || !acp) {
        throw ConnectorError("DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
    }
    // The embedded agent resumes the session; one open in another dsh process is refused there,
    // and without a web host to send it through, that refusal is the answer.
    co_return co_await acp->followUp(std::move(taskId), std::move(prompt), {});
}

asio::awaitable<ConnectorOutcome> DshConnector::answerApproval(std::string taskId, std::string requestId, ApprovalDecision decision) {
    co_return co_await answerApprovalWithAnswers(std::move(taskId), std::move(requestId), decision, std::nullopt);
}

asio::awaitable<ConnectorOutcome> DshConnector::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                          ApprovalDecision decision,
                                                                          std::optional<ApprovalAnswers> answers) {
    requireSessionId(taskId);
    auto acp = acp_;
    if (acp && acp->isTurnOrApprovalPending(taskId))
        co_return co_await acp->approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers));
    throw ConnectorError("没有待审批的请求（可能已经处理过了）");
}

asio::awaitable<ConnectorOutcome> DshConnector::interrupt(std::string taskId) {
    requireSessionId(taskId);
    auto acp = acp_;
    if (acp && acp->isTurnOrApprovalPending(taskId)) co_return co_await acp->interrupt(std::move(taskId));
    throw ConnectorError("这个会话现在没有在运行");
}

asio::awaitable<void> DshConnector::archiveOnProjectRemoval(std::string) { co_return; }

// --- tools contexts ---

asio::awaitable<std::shared_ptr<DshToolsContext>> DshConnector::prepareToolsContext(std::string taskId) {
    const auto generation = toolsContextGeneration_;
    const auto configuration = tools_ ? tools_() : std::nullopt;
    if (!configuration || !configuration->isUsable()) co_return nullptr;
    const std::string token = registry_->token(taskId);
    const auto guard = [&] {
        if (isShutDown_ || !loop_ || toolsContextGeneration_ != generation) throw ConnectorError("和 DeepSeek Harness 网页端的连接断开了");
    };
    const auto matching = [&]() -> std::shared_ptr<DshToolsContext> {
        const auto found = toolsContexts_.find(taskId);
        if (found != toolsContexts_.end() && found->second->configuration() == *configuration && found->second->token() == token)
            return found->second;
        return nullptr;
    };
    guard();
    if (auto same = matching()) co_return same;
    if (auto old = toolsContexts_.extract(taskId)) co_await old.mapped()->close();
    guard();
    while (toolsContexts_.size() >= maxToolsContexts) {
        auto evicted = toolsContexts_.extract(toolsContexts_.begin());
        co_await evicted.mapped()->close();
        guard();
    }
    if (auto same = matching()) co_return same;
    auto context = DshToolsContext::make(executor_, *configuration, token);
    toolsContexts_[taskId] = context;
    co_return context;
}

asio::awaitable<void> DshConnector::discardToolsContexts() {
    ++toolsContextGeneration_;
    auto taken = std::exchange(toolsContexts_, {});
    for (auto& [id, context] : taken) co_await context->close();
}

// --- transcripts ---

asio::awaitable<MessageReader::Transcript> DshMessageReader::transcript(std::string taskId, std::int64_t limit) {
    auto connector = connector_ ? connector_() : nullptr;
    if (!connector) throw ConnectorError("没找到这个 DeepSeek Harness 会话的记录");
    auto window = co_await connector->sessionLog(std::move(taskId), std::max<std::int64_t>(limit, 1));
    co_return Transcript{std::move(window.entries), window.hasEarlier};
}

}  // namespace wendro
