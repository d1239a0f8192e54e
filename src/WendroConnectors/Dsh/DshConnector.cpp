#include "WendroConnectors/Dsh/DshConnector.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroConnectorKit/AgentEnvironment/DirectoryProbe.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectors/Dsh/DshPendingRequests.hpp"
#include "WendroConnectors/Dsh/DshTranscriptParser.hpp"
#include "WendroConnectors/Dsh/DshWebCookie.hpp"

#include <algorithm>
#include <stdexcept>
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
        if (auto found = DshSessionFiles::logFile(PlatformPath::join(PlatformPath::join(sessions, group), sessionId)))
            return found;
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
    if (!options.clock) throw std::invalid_argument("the DeepSeek Harness connector needs a clock");
    std::shared_ptr<DshConnector> connector(new DshConnector(executor, options));
    if (options.http && options.webSocket) {
        DshWebLink::Dependencies d;
        d.executor = executor;
        d.home = options.home;
        d.http = options.http;
        d.webSocket = options.webSocket;
        d.listing = options.listing ? options.listing : std::make_shared<SystemDshProcessListing>();
        d.loadSecret = options.loadSecret ? options.loadSecret
                                          : [](const std::string& home) { return DshWebCredentials::loadSecret(home); };
        d.pool = options.pool;
        d.clock = options.clock;
        d.timing = {options.timing.authRetry, options.timing.readyTimeout, options.timing.settleGrace};
        connector->link_ = DshWebLink::make(std::move(d), std::weak_ptr<DshWebLinkOwner>(connector));
    }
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
    o.directoryProbe = std::make_shared<DirectoryProbe>(DirectoryProbe::connectorCheckSeconds, options.homeDirectory, clock_);
    o.clientVersion = std::move(options.clientVersion);
    o.idleTimeout = 0;
    o.initializeTimeout = AcpConnector::defaultInitializeTimeout;
    o.clock = &clock_;
    o.onHealth = [weak](std::string, ConnectorInfo::Status status, std::optional<std::string> message, bool) {
        return forwardAcpHealth(weak, status, std::move(message));
    };
    o.onTasksChanged = [weak] { return forwardTasksChanged(weak); };
    o.homeDirectory = std::move(options.homeDirectory);
    o.baseEnvironment = std::move(options.baseEnvironment);
    // A session log of a newer dsh than the one installed.
    o.detailsRefusals = {{{"uses log format", "this harness reads only"},
                          "这个会话由更新的 DeepSeek Harness 写入，请升级本机 dsh，或启动 DeepSeek Harness 桌面版后重试"}};
    acp_ = AcpConnector::make(executor_, std::move(o));
}

DshConnector::DshConnector(asio::any_io_executor executor, const Options& o)
    : executor_(executor), paths_(o.home), store_(o.store), tools_(o.tools), registry_(o.registry),
      installation_(o.installation ? o.installation : Installation([] { return std::optional<DshInstallation>(); })),
      transcriptRunner_(o.transcriptRunner), clock_(*o.clock), timing_(o.timing), onHealth_(o.onHealth), pool_(o.pool) {}

DshConnector::~DshConnector() { cancelLoop(); }

void DshConnector::cancelLoop() {
    if (loop_) loop_->cancel();
    loop_.reset();
}

void DshConnector::start() {
    if (loop_ || isShutDown_) return;
    loop_ = spawnTask(executor_, "dsh.loop", runLoop(weak_from_this(), &clock_, timing_.tick));
}

asio::awaitable<void> DshConnector::runLoop(std::weak_ptr<DshConnector> weak, Clock* clock, double tick) {
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) co_return;
            co_await self->tick();
        }
        co_await clock->sleepFor(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(tick)));
    }
}

asio::awaitable<void> DshConnector::stop() {
    cancelLoop();
    co_await discardToolsContexts();
    desktopHandoffs_.clear();
    if (link_) co_await link_->disconnectWeb();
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
    if (link_) co_await link_->disconnectWeb();
    if (acp_) co_await acp_->shutdown();
}

std::optional<int> DshConnector::webPort() const {
    if (!web()) return std::nullopt;
    return web()->port();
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
    if (link_ && link_->webAuthProblem()) {
        health = {ConnectorInfo::Status::degraded, *link_->webAuthProblem()};
    } else if (acpHealth_) {
        health = *acpHealth_;
    } else if (installation_()) {
        health = {ConnectorInfo::Status::ok, std::nullopt};
    } else if (web()) {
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
    if (acp_)
        acp_->updateSpec(installed ? installed->agentSpec(paths_.home) : DshInstallation::agentSpecWithoutProgram(paths_.home));
    co_return installed.has_value();
}

asio::awaitable<void> DshConnector::tick() {
    if (!isActive()) co_return;
    co_await prepareAcpLaunch();
    if (link_) {
        const auto due = [this](const std::optional<Clock::SteadyTime>& last, double interval) {
            return !last || clock_.steadyNow() - *last >=
                                std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(interval));
        };
        const auto nextAttempt = link_->nextConnectAttempt();
        if (!web() && (!nextAttempt || clock_.steadyNow() >= *nextAttempt)) co_await link_->ensureWebLink();
        if (web() && due(link_->lastPing(), timing_.ping)) {
            link_->setLastPing(clock_.steadyNow());
            const WebLink pinged = *web();
            bool failed = false;
            try {
                if (!pinged.mux || pinged.mux->isClosed()) throw DshWebError::disconnected();
                co_await pinged.mux->ping();
            } catch (const std::exception&) {
                failed = true;
            }
            if (failed) co_await link_->webLinkClosed(pinged.generation);
        }
        if (web() && due(link_->lastListRefresh(), timing_.listRefresh)) co_await link_->refreshWebSessions();
    }
    co_await handOffToDesktop();
    if (!isActive()) co_return;
    if (web()) {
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
    if (!web() || !web()->isDesktopHost || !isActive()) co_return;
    const WebLink link = *web();
    const auto entries = desktopHandoffs_;
    for (const auto& [sessionId, handoff] : entries) {
        if (handingOff_.contains(sessionId) || (handoff.nextAttempt && now() < *handoff.nextAttempt)) continue;
        const std::string taskId = dshTaskId(sessionId);
        if (acp_ && acp_->isSessionLive(taskId)) continue;
        if (!(co_await store_->task(taskId)).has_value()) {
            desktopHandoffs_.erase(sessionId);
            continue;
        }
        if (!isCurrent(link) || !isActive()) co_return;
        if (!handingOff_.insert(sessionId).second) continue;
        if (auto entry = desktopHandoffs_.find(sessionId); entry != desktopHandoffs_.end())
            entry->second.nextAttempt = now() + std::chrono::duration_cast<DshTime::duration>(
                                                    std::chrono::duration<double>(timing_.authRetry));
        try {
            co_await link.client->createSession(sessionId, handoff.cwd);
            desktopHandoffs_.erase(sessionId);
            if (isCurrent(link)) co_await link_->refreshWebSessions();
        } catch (const DshWebError& error) {
            logger("dsh").debug("desktop handoff failed: ", logPublic(error.summary()));
        } catch (const std::exception&) {
            logger("dsh").debug("desktop handoff failed: transport");
        }
        handingOff_.erase(sessionId);
    }
}

// --- sessions on disk ---

asio::awaitable<void> DshConnector::scanLocalSessions() {
    if (!scanner_) {
        std::weak_ptr<DshConnector> weak = weak_from_this();
        DshSessionScanner::Headers headers = [weak](std::vector<std::string> files) {
            return headersOf(weak, std::move(files));
        };
        Clock* clock = &clock_;
        scanner_ = std::make_unique<DshSessionScanner>(
            paths_, [clock] { return clock->now(); }, std::move(headers), pool_);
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
        facts.push_back(
            DshSessionFacts{id, summary.cwd, summary.title, summary.createdAt, summary.updatedAt, false, recentOpenTurn});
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
    std::vector<DshSessionFacts> facts;
    if (web()) {
        // While a host is linked its list is the truth; the scan waits for the link's end.
        for (const auto& [id, summary] : link_->webSessions()) {
            if (auto f = DshSessionFacts::fromWeb(summary)) {
                f->webRunning = isWebRunning(id);
                facts.push_back(std::move(*f));
            }
        }
    } else {
        if (!scanned_) co_return;
        facts = scannedFacts(at);
    }
    const bool controllable = web().has_value() || installation_().has_value();
    auto acpTasks = co_await acp_->listTasks();
    if (co_await syncAcpSessionSource(acpTasks, facts)) acpTasks = co_await acp_->listTasks();
    auto records = DshSessionFacts::taskRecords(facts, acpTasks, live_, controllable, at);
    if (generation != reconcileGeneration_ || !hasBaseline_ || !loop_) co_return;
    co_await store_->syncWithTheirProjects(TaskSource::dsh, std::move(records));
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
    if (const auto cached = logFiles_.find(sessionId); cached != logFiles_.end() && fileExists(cached->second))
        co_return cached->second;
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
    if (web()) {
        const WebLink link = *web();
        const std::int64_t maxMessages = limit > 200 / 3 ? 200 : std::max<std::int64_t>(3 * limit, 30);
        DshWebPage page;
        try {
            // The host refuses a cursor past its end; the client retries once at the cursor it names.
            page = co_await link.client->recentPage(sessionId, maxMessages);
        } catch (const DshWebError& error) {
            throw connectorError(error);
        }
        co_return DshTranscriptParser::messages(page.records, limit, page.hasMore);
    }
    if (failure) std::rethrow_exception(failure);
    throw SessionRecordMissing("没找到这个 DeepSeek Harness 会话的记录");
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
    const std::string sessionId = requireSessionId(taskId);
    // Questions the host waits on take the follow-up as everybody's answer; nothing is prompted.
    if (const DshWaterfall* waiting = pendingOf(sessionId); waiting && web()) {
        if (const auto* asked = std::get_if<DshWaterfall::Questions>(&waiting->request)) {
            const DshWaterfall waterfall = *waiting;
            const WebLink link = *web();
            auto answers = DshPendingRequests::answering(asked->questions, prompt);
            try {
                co_await link.client->answerQuestions(link.clientId, waterfall.eventId, std::move(answers));
            } catch (const DshWebError& error) {
                throw connectorError(error);
            }
            co_await link_->dropPending(sessionId, waterfall.eventId);
            co_return webOutcome(taskId, sessionId);
        }
    }
    auto acp = acp_;
    if (acp && acp->isSessionLive(taskId)) co_return co_await acp->followUp(std::move(taskId), std::move(prompt), {});
    if (web()) co_return co_await promptThroughWeb(sessionId, taskId, std::move(prompt), *web());
    if (!co_await prepareAcpLaunch() || !acp) {
        throw ConnectorError("DeepSeek Harness 网页端没有运行，本机也没找到 dsh 可执行文件，没法续聊");
    }
    std::optional<AcpConnectorError> busy;
    try {
        co_return co_await acp->followUp(taskId, prompt, {});
    } catch (const AcpConnectorError& error) {
        if (error.reason != AcpConnectorError::Reason::sessionBusyElsewhere) throw;
        busy = error;
    }
    // Open in another dsh process: a host that serves it may take the prompt.
    if (!web() && link_) co_await link_->ensureWebLink();
    if (web()) co_return co_await promptThroughWeb(sessionId, taskId, std::move(prompt), *web());
    throw *busy;
}

asio::awaitable<ConnectorOutcome> DshConnector::promptThroughWeb(std::string sessionId, std::string taskId, std::string prompt,
                                                                 WebLink link) {
    const auto generation = toolsContextGeneration_;
    std::shared_ptr<DshToolsContext> context;
    try {
        context = co_await prepareToolsContext(taskId);
    } catch (const DshWebError& error) {
        throw connectorError(error);
    }
    if (toolsContextGeneration_ != generation || !isCurrent(link)) throw connectorError(DshWebError::disconnected());
    const std::string text = context ? context->decorate(prompt) : prompt;
    const std::string requestId = (context ? "wendro-tools-" : "wendro-") + RandomID::uuid();
    bool accepted = false;
    try {
        accepted = co_await link.client->prompt(sessionId, requestId, text);
    } catch (const DshWebError& error) {
        throw connectorError(error);
    }
    if (!accepted) throw ConnectorError("DeepSeek Harness 网页端没有接受这条消息");
    if (!isCurrent(link)) co_return ConnectorOutcome{taskId, false, true};
    if (!isWebRunning(sessionId)) {
        link_->expecting()[sessionId] = now();
        DshLiveState& state = live_[sessionId];
        state.running = true;
        state.turnEnd.reset();
        expectTurn(sessionId);
    }
    co_await publishLiveSession(sessionId);
    co_return webOutcome(taskId, sessionId);
}

ConnectorOutcome DshConnector::webOutcome(const std::string& taskId, const std::string& sessionId) const {
    return ConnectorOutcome{taskId, isSessionBusy(sessionId), true};
}

asio::awaitable<ConnectorOutcome> DshConnector::answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                          ApprovalDecision decision,
                                                                          std::optional<ApprovalAnswers> answers) {
    const std::string sessionId = requireSessionId(taskId);
    auto acp = acp_;
    if (acp && acp->isTurnOrApprovalPending(taskId))
        co_return co_await acp->approveWithAnswers(std::move(taskId), std::move(requestId), decision, std::move(answers));
    const DshWaterfall* waiting = pendingOf(sessionId);
    if (!waiting || waiting->eventId != requestId) throw ConnectorError("没有待审批的请求（可能已经处理过了）");
    if (!web()) throw ConnectorError("和 DeepSeek Harness 网页端的连接断开了，请在电脑上处理这个请求");
    const DshWaterfall waterfall = *waiting;
    const WebLink link = *web();
    const bool allow = decision == ApprovalDecision::allow;
    if (std::holds_alternative<DshWaterfall::Approval>(waterfall.request)) {
        try {
            co_await link_->answerWaterfall(waterfall, link, allow);
        } catch (const DshWebError& error) {
            throw connectorError(error);
        }
    } else if (const auto* asked = std::get_if<DshWaterfall::Questions>(&waterfall.request)) {
        std::vector<DshQuestionAnswer> built;
        if (allow) {
            built = DshPendingRequests::answers(asked->questions, answers.value_or(ApprovalAnswers{}));
            const bool anything = std::any_of(built.begin(), built.end(), [](const DshQuestionAnswer& a) {
                return !a.selected.empty() || (a.custom && !a.custom->empty());
            });
            if (!anything) throw ConnectorError("请先选一个选项或写下回答");
        } else {
            built = DshPendingRequests::declining(asked->questions);
        }
        try {
            co_await link.client->answerQuestions(link.clientId, waterfall.eventId, std::move(built));
        } catch (const DshWebError& error) {
            throw connectorError(error);
        }
        co_await link_->dropPending(sessionId, waterfall.eventId);
    } else {
        throw ConnectorError("认不出这个请求，请在电脑上处理");
    }
    co_return webOutcome(taskId, sessionId);
}

asio::awaitable<ConnectorOutcome> DshConnector::interrupt(std::string taskId) {
    const std::string sessionId = requireSessionId(taskId);
    auto acp = acp_;
    if (acp && acp->isTurnOrApprovalPending(taskId)) co_return co_await acp->interrupt(std::move(taskId));
    if (!web()) throw ConnectorError("这个会话现在没有在运行");
    const auto listed = link_->webSessions().find(sessionId);
    if (!isSessionBusy(sessionId) && (listed == link_->webSessions().end() || !listed->second.running))
        throw ConnectorError("这个会话现在没有在运行");
    const WebLink link = *web();
    JSONValue payload = JSONValue::object({{"sessionId", sessionId}});
    try {
        co_await link.client->call("session/cancel", std::move(payload));
    } catch (const DshWebError& error) {
        throw connectorError(error);
    }
    co_return webOutcome(taskId, sessionId);
}

ConnectorError DshConnector::connectorError(const DshWebError& error) {
    std::string text = error.description();
    if (text.empty()) text = "DeepSeek Harness 网页端出错了";
    const bool hostsOwn = error.kind() == DshWebError::Kind::remote || error.kind() == DshWebError::Kind::streamFailed;
    return ConnectorError(std::move(text), hostsOwn);
}

// --- sessions driven through a web host ---

const std::optional<DshConnector::WebLink>& DshConnector::web() const {
    static const std::optional<WebLink> none;
    return link_ ? link_->web() : none;
}

const DshWaterfall* DshConnector::pendingOf(const std::string& sessionId) const {
    if (!link_) return nullptr;
    const auto found = link_->pending().find(sessionId);
    return found == link_->pending().end() ? nullptr : &found->second;
}

bool DshConnector::isExpecting(const std::string& sessionId) const { return link_ && link_->expecting().contains(sessionId); }

void DshConnector::adoptWebSessionList() {
    hasBaseline_ = true;
    scanned_.reset();
}

void DshConnector::releaseLiveOwnership(const std::string& taskId) { store_->releaseLiveOwnershipNow(taskId, liveOwnerToken_); }

bool DshConnector::isSessionBusy(const std::string& sessionId) const {
    if (isWebRunning(sessionId) || pendingOf(sessionId) || isExpecting(sessionId)) return true;
    const auto state = live_.find(sessionId);
    return state != live_.end() && state->second.running;
}

asio::awaitable<void> DshConnector::publishLiveSession(std::string sessionId) {
    if (!web()) co_return;
    const WebLink link = *web();
    const std::string taskId = dshTaskId(sessionId);
    std::optional<DshSessionFacts> facts;
    bool fromStore = false;
    if (const auto listed = link_->webSessions().find(sessionId); listed != link_->webSessions().end()) {
        facts = DshSessionFacts::fromWeb(listed->second);
        fromStore = !facts && !listed->second.blank;
    }
    if (!facts && !fromStore) {
        co_await link_->refreshWebSessions();
        if (!isCurrent(link)) co_return;
        if (const auto listed = link_->webSessions().find(sessionId); listed != link_->webSessions().end())
            facts = DshSessionFacts::fromWeb(listed->second);
    }
    if (!facts) {
        const auto stored = co_await store_->task(taskId);
        if (!stored) co_return;
        const auto parsed = [](const std::string& text) -> std::optional<DshTime> {
            const auto at = parseInternetDateTime(text);
            if (!at) return std::nullopt;
            return std::chrono::time_point_cast<DshTime::duration>(*at);
        };
        facts = DshSessionFacts{sessionId,
                                stored->workingDirectory(),
                                stored->title,
                                parsed(stored->startedAt),
                                parsed(stored->updatedAt).value_or(now()),
                                false,
                                false};
    }
    std::optional<TaskRecord> existing;
    if (acp_) {
        for (auto& task : co_await acp_->listTasks())
            if (task.id == taskId) existing = std::move(task);
    }
    if (!isCurrent(link)) co_return;
    if (!link_->claimed().contains(taskId)) {
        link_->claimed().insert(taskId);
        co_await store_->takeLiveOwnership(taskId, liveOwnerToken_);
        if (!isCurrent(link) || !link_->claimed().contains(taskId)) co_return;
    }
    facts->webRunning = isWebRunning(sessionId);
    const auto state = live_.find(sessionId);
    const DshLiveState* live = state == live_.end() ? nullptr : &state->second;
    std::optional<DshPending> waiting;
    if (const DshWaterfall* found = pendingOf(sessionId)) waiting = DshPendingRequests::pendingRequest(*found, live);
    TaskRecord record = facts->taskRecord(live, waiting, existing ? &*existing : nullptr, true, now());
    co_await store_->upsert(std::move(record), hasBaseline_);
}

asio::awaitable<void> DshConnector::publishSession(std::string sessionId, bool force) {
    if (isWebRunning(sessionId) || pendingOf(sessionId) || isExpecting(sessionId)) co_return;
    auto state = live_.find(sessionId);
    if (force && state != live_.end()) state->second.running = false;
    if (state != live_.end() && state->second.running) co_return;
    if (link_) {
        link_->cancelSettle(sessionId);
        link_->cancelFollow(sessionId);
    }
    const std::string taskId = dshTaskId(sessionId);
    if (link_ && link_->claimed().contains(taskId)) {
        co_await publishLiveSession(sessionId);
        link_->claimed().erase(taskId);
        co_await store_->releaseLiveOwnership(taskId, liveOwnerToken_);
    }
    co_await publishAllSessions();
}

asio::awaitable<void> DshConnector::settle(std::string sessionId) {
    if (!isWebRunning(sessionId)) {
        if (auto state = live_.find(sessionId); state != live_.end() && state->second.running) {
            state->second.running = false;
            state->second.turnEnd = DshTurnEndReason::of(DshTurnEndReason::Kind::interrupted);
            state->second.updatedAt = now();
        }
    }
    co_await publishSession(std::move(sessionId), true);
}

void DshConnector::expectTurn(const std::string& sessionId) {
    const auto stamp = isExpecting(sessionId) ? std::optional(link_->expecting().at(sessionId)) : std::nullopt;
    auto expired = [sessionId, stamp](DshConnector& self) { return self.expectationExpired(sessionId, stamp); };
    const auto limit = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(timing_.promptStartTimeout));
    spawnTask(executor_, "dsh.expectTurn", callLater(weak_from_this(), clock_, limit, std::move(expired)));
}

asio::awaitable<void> DshConnector::expectationExpired(std::string sessionId, std::optional<DshTime> stamp) {
    if (!link_) co_return;
    const auto current = link_->expecting().find(sessionId);
    if (!stamp || current == link_->expecting().end() || current->second != *stamp) co_return;
    link_->expecting().erase(current);
    co_await publishSession(std::move(sessionId), true);
}

asio::awaitable<void> DshConnector::archiveOnProjectRemoval(std::string) { co_return; }

// --- tools contexts ---

asio::awaitable<std::shared_ptr<DshToolsContext>> DshConnector::prepareToolsContext(std::string taskId) {
    const auto generation = toolsContextGeneration_;
    const auto configuration = tools_ ? tools_() : std::nullopt;
    if (!configuration || !configuration->isUsable()) co_return nullptr;
    const std::string token = registry_->token(taskId);
    const auto guard = [&] {
        if (isShutDown_ || !loop_ || toolsContextGeneration_ != generation) throw DshWebError::disconnected();
    };
    const auto matching = [&]() -> std::shared_ptr<DshToolsContext> {
        const auto found = toolsContexts_.find(taskId);
        if (found != toolsContexts_.end() && found->second->configuration() == *configuration &&
            found->second->token() == token)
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
    auto context = DshToolsContext::make(executor_, *configuration, token, clock_);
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
