#include "WendroConnectors/Hermes/HermesConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/ProgramOutput.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectors/Hermes/HermesStateReader.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace wendro {

namespace {

const CommandLineTurnConnector::Texts texts{
    .noApprovals = "Hermes 的 -q 模式没有审批通道：危险命令会按它自己的 approvals.single_query_mode 处理，请在电脑上操作",
    .sessionBusy = "这个会话还在跑，等这一轮结束再续聊",
    .startedAtComputer = "这个会话是在电脑上启动的，只能在电脑上中断",
};
constexpr std::string_view sessionAtComputer = "这个会话正在电脑上运行，等它停下再续聊";
constexpr std::string_view noFolder = "找不到这个 Hermes 会话的项目目录";
constexpr std::string_view timedOut = "等 hermes 回应超时";
constexpr std::string_view exitedEarly = "hermes 退出了，没有拿到 session id";
constexpr std::size_t maxHelpBytes = 1 << 20;

// The reader of one run, shared by its output and exit notifications.
struct ParserBox {
    std::mutex lock;
    HermesStreamReader reader;
};

}  // namespace

std::shared_ptr<HermesConnector> HermesConnector::create(const asio::any_io_executor& executor, Dependencies d) {
    return std::shared_ptr<HermesConnector>(new HermesConnector(executor, std::move(d)));
}

HermesConnector::HermesConnector(const asio::any_io_executor& executor, Dependencies d)
    : CommandLineTurnConnector(executor, ConnectorKind::hermes, texts, d.store, d.clock), d_(std::move(d)) {}

std::string HermesConnector::makeTitle(std::string_view prompt, std::string_view projectPath) {
    return SessionFormatting::promptTitle(prompt, projectPath, placeholderTitle);
}

std::vector<std::string> HermesConnector::arguments(const std::string& folder, const std::optional<std::string>& resume) {
    std::vector<std::string> out{"chat", "--query-file", "-", "--format", "stream-json", "--in", folder};
    if (resume) out.insert(out.end(), {"--resume", *resume});
    return out;
}

std::optional<bool> HermesConnector::probeQueryFile(const std::string& executable,
                                                    const AgentBinary::Environment& environment) {
    SpawnOptions options;
    options.executable = executable;
    options.arguments = {"chat", "--help"};
    options.environment = environment;
    options.stdinMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    ProgramOutput run;
    try {
        run = ProgramOutput::run(options, helpTimeout, maxHelpBytes);
    } catch (const SpawnError&) {
        return std::nullopt;
    }
    if (run.output.find("--query-file") != std::string::npos) return true;
    if (!run.exit || !run.exit->success()) return std::nullopt;
    return false;
}

AgentBinary::Environment HermesConnector::environment(const std::optional<AgentToolsInjection>& injection) {
    if (!injection) return {};
    AgentBinary::Environment overrides = injection->environment();
    overrides["HERMES_EPHEMERAL_SYSTEM_PROMPT"] = injection->cliInstructions();
    return overrides;
}

TaskRecord HermesConnector::taskRecord(const Session& session) {
    TaskRecord record;
    record.id = "hermes:" + session.sessionID;
    record.source = TaskSource::hermes;
    record.title = session.title;
    record.projectPath = session.projectPath;
    record.projectName = SessionFormatting::projectName(session.projectPath);
    record.status = session.status;
    record.lastMessage = session.lastMessage;
    record.origin = session.origin;
    record.controllable = true;
    record.startedAt = session.startedAt;
    record.updatedAt = session.updatedAt;
    return record;
}

// --- the host's questions ---

asio::awaitable<std::map<std::string, HermesConnector::Session>> HermesConnector::sessionsSnapshot() {
    auto body = [](HermesConnector* self) -> asio::awaitable<std::map<std::string, Session>> { co_return self->sessions_; };
    co_return co_await onActor(body(this));
}

asio::awaitable<std::size_t> HermesConnector::runCount() {
    auto body = [](HermesConnector* self) -> asio::awaitable<std::size_t> { co_return self->runs_.size(); };
    co_return co_await onActor(body(this));
}

asio::awaitable<void> HermesConnector::terminateRuns() {
    auto self = shared_from_this();
    co_await onActor(terminateRunsHere());
}

asio::awaitable<void> HermesConnector::terminateRunsHere() {
    // The host's stop is a stop, not a failure of the run it ends.
    for (const auto& [sessionID, run] : runs_) {
        if (auto session = sessions_.find(sessionID); session != sessions_.end())
            session->second.status = TaskStatus::interrupted;
        run.process->terminate();
    }
    co_await jobs_->end();
}

// --- starting and continuing ---

asio::awaitable<ConnectorOutcome> HermesConnector::startSession(std::string projectPath, std::string prompt) {
    std::optional<AgentToolsInjection> injection = AgentToolsInjection::prepare(d_.tools(), *d_.registry, std::nullopt);
    const std::string runID = RandomID::uuid();
    Launched launched = co_await launch(std::nullopt, prompt, projectPath, runID, injection);
    Session session;
    session.sessionID = launched.sessionID;
    session.projectPath = projectPath;
    session.title = makeTitle(prompt, projectPath);
    session.status = TaskStatus::running;
    session.origin = TaskOrigin::watch;
    session.startedAt = session.updatedAt = nowText();
    const bool running = co_await registerSession(session, runID, launched.process, injection);
    co_return ConnectorOutcome{launched.sessionID, running, true};
}

asio::awaitable<ConnectorOutcome> HermesConnector::continueSession(std::string sessionID, std::string prompt) {
    const std::string taskId = this->taskId(sessionID);
    const std::optional<TaskRecord> record = co_await d_.store->task(taskId);
    // None of our runs has it (checked above), so a running session is the computer's, whatever
    // origin the store keeps for a task the phone started.
    if (record && record->status == TaskStatus::running) throw ConnectorError(std::string(sessionAtComputer));

    auto lookup = [paths = d_.paths(), home = d_.homeDirectory, clock = d_.clock, sessionID] {
        return HermesStateReader(paths, home, [clock] { return clock->now(); }).workingDirectory(sessionID);
    };
    std::optional<std::string> folder = co_await d_.pool->run(std::move(lookup));
    if (!folder)
        if (auto known = sessions_.find(sessionID); known != sessions_.end()) folder = known->second.projectPath;
    if (!folder && record) {
        const std::string& recorded = record->worktreePath ? *record->worktreePath : record->projectPath;
        if (!recorded.empty()) folder = recorded;
    }
    if (!folder) throw ConnectorError(std::string(noFolder));

    std::optional<AgentToolsInjection> injection = AgentToolsInjection::prepare(d_.tools(), *d_.registry, taskId);
    const std::string runID = RandomID::uuid();
    Launched launched = co_await launch(sessionID, prompt, *folder, runID, injection);

    Session session;
    session.sessionID = launched.sessionID;
    session.projectPath = *folder;
    session.status = TaskStatus::running;
    session.updatedAt = nowText();
    auto known = sessions_.find(launched.sessionID);
    if (launched.sessionID == sessionID && known != sessions_.end()) {
        session.title = known->second.title;
        session.origin = known->second.origin;
        session.startedAt = known->second.startedAt;
        session.lastMessage = known->second.lastMessage ? known->second.lastMessage
                                                        : (record ? record->lastMessage : std::nullopt);
    } else if (launched.sessionID == sessionID && record) {
        session.title = record->title;
        session.origin = record->origin;
        session.lastMessage = record->lastMessage;
        session.startedAt = record->startedAt;
    } else {
        session.title = makeTitle(prompt, *folder);
        session.origin = TaskOrigin::watch;
        session.startedAt = session.updatedAt;
    }
    const bool running = co_await registerSession(session, runID, launched.process, injection);
    co_return ConnectorOutcome{launched.sessionID, running, true};
}

bool HermesConnector::interruptRun(const std::string& sessionID) {
    auto run = runs_.find(sessionID);
    if (run == runs_.end()) return false;
    run->second.process->interrupt();
    return true;
}

std::optional<TaskRecord> HermesConnector::markInterrupted(const std::string& sessionID, const std::string& now) {
    return markInterruptedIn(sessions_, sessionID, now, [](const Session& session) { return taskRecord(session); });
}

// --- one run ---

asio::awaitable<HermesConnector::Launched> HermesConnector::launch(std::optional<std::string> resume, std::string prompt,
                                                                   std::string folder, std::string runID,
                                                                   std::optional<AgentToolsInjection> injection) {
    const std::optional<std::string> executable = d_.binary();
    if (!executable) throw ConnectorError("本机没找到 hermes 可执行文件", false, FailureDiagnosis::agentNotInstalled());
    if (auto diagnosis = co_await d_.directoryProbe->diagnose(folder)) throw projectFolderError(*diagnosis, folder);

    const AgentBinary::Environment base = d_.environment ? *d_.environment : PlatformProcess::currentEnvironment();
    HermesLaunchRequest request;
    request.executable = *executable;
    if (!co_await readsQueryFile(*executable, AgentBinary::launchEnvironment(*executable, {}, base)))
        throw ConnectorError(std::string(olderHermesRefusal));
    request.arguments = arguments(folder, resume);
    request.input = std::move(prompt);
    request.workingDirectory = folder;
    request.environment = AgentBinary::launchEnvironment(*executable, environment(injection), base);
    auto box = OneShotContinuation<std::string>::create();
    auto parser = std::make_shared<ParserBox>();
    std::weak_ptr<HermesConnector> weak = weak_from_this();
    const auto strand = this->strand();
    auto output = [box, parser](std::string_view chunk) {
        std::optional<std::string> id;
        {
            std::lock_guard guard(parser->lock);
            id = parser->reader.feed(chunk);
        }
        if (id) box->resumeReturning(*id);
    };
    // Counts the run until its exit, which comes after its last output, has been reported.
    auto running = std::make_shared<JobGroup::Hold>(jobs_->hold());
    auto exit = [box, parser, weak, strand, runID, jobs = jobs_, running](AgentRunEnd end) {
        HermesStreamReader::Result result;
        {
            std::lock_guard guard(parser->lock);
            result = parser->reader.finish(end.exit(), std::move(end.errorOutput));
        }
        const std::optional<std::string>& why = result.errorMessage ? result.errorMessage : result.errorOutput;
        box->resumeThrowing(ConnectorError(why ? std::string(exitedEarly) + "：" + *why : std::string(exitedEarly),
                                           !result.errorMessage && result.errorOutput));
        jobs->spawn(strand, exitArrived(weak, runID, std::move(result)));
        running->release();
    };
    std::shared_ptr<HermesRunningProcess> process;
    try {
        process = d_.launcher->launch(request, std::move(output), std::move(exit));
    } catch (const std::exception& error) {
        throw ConnectorError("起不了 hermes：" + std::string(error.what()));
    }
    // Begun while the connector ends: that end awaits it, so it ends at once.
    if (jobs_->isEnding()) process->terminate();

    auto expire = [box] { box->resumeThrowing(ConnectorError(std::string(timedOut))); };
    std::exception_ptr failure;
    std::string sessionID;
    try {
        sessionID = co_await valueWithin(box, std::chrono::duration_cast<Clock::Duration>(sessionIDTimeout), *d_.clock,
                                         std::move(expire));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        process->terminate();
        std::rethrow_exception(failure);
    }
    co_return Launched{sessionID, process};
}

asio::awaitable<bool> HermesConnector::readsQueryFile(std::string executable, AgentBinary::Environment environment) {
    std::string program = PlatformPath::realPath(executable).value_or(executable);
    if (readsQueryFile_.count(program)) co_return true;
    auto probe = [executable, environment = std::move(environment)] { return probeQueryFile(executable, environment); };
    const std::optional<bool> answer = co_await d_.pool->run(std::move(probe));
    // Not known (its help could not be read): the prompt stays off the command line.
    if (!answer) co_return true;
    if (*answer) {
        readsQueryFile_.insert(program);
    } else if (olderWarned_.insert(program).second) {
        logger("hermes").warning(
            "这个 hermes 不支持 --query-file（", logPrivate(program),
            "）：提示词只能放在本机其他用户都看得到的命令行上，手机上的任务不会交给它；升级 Hermes 后就可以");
    }
    co_return *answer;
}

asio::awaitable<void> HermesConnector::upsert(const Session& session) { co_await d_.store->upsert(taskRecord(session)); }

asio::awaitable<bool> HermesConnector::registerSession(Session session, std::string runID,
                                                       std::shared_ptr<HermesRunningProcess> process,
                                                       std::optional<AgentToolsInjection> injection) {
    const std::string sessionID = session.sessionID;
    sessions_[sessionID] = session;
    runs_[sessionID] = Run{runID, std::move(process)};
    registering_.insert(runID);
    pruneSessions();
    const std::string taskId = this->taskId(sessionID);
    co_await d_.store->takeLiveOwnership(taskId, std::nullopt, true);
    auto current = sessions_.find(sessionID);
    co_await upsert(current != sessions_.end() ? current->second : session);
    if (injection) d_.registry->bind(injection->token, taskId);
    registering_.erase(runID);
    if (auto early = earlyFinishes_.find(runID); early != earlyFinishes_.end()) {
        HermesStreamReader::Result result = std::move(early->second);
        earlyFinishes_.erase(early);
        co_await runFinished(runID, std::move(result), false);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> HermesConnector::exitArrived(std::weak_ptr<HermesConnector> weak, std::string runID,
                                                   HermesStreamReader::Result result) {
    if (auto self = weak.lock()) co_await self->runFinished(std::move(runID), std::move(result), true);
}

asio::awaitable<void> HermesConnector::runFinished(std::string runID, HermesStreamReader::Result result, bool fromExit) {
    if (!result.sessionID) co_return;
    if (registering_.count(runID)) {
        earlyFinishes_[runID] = std::move(result);
        co_return;
    }
    const std::string sessionID = *result.sessionID;
    auto run = runs_.find(sessionID);
    auto session = sessions_.find(sessionID);
    if (run == runs_.end() || run->second.runID != runID) {
        earlyFinishes_[runID] = std::move(result);
        co_return;
    }
    if (session == sessions_.end()) co_return;
    runs_.erase(run);
    Session& s = session->second;
    applyRunEnd(s.status, s.lastMessage,
                RunEnd{result.failed, false, &result.lastText, &result.errorMessage, &result.errorOutput});
    s.updatedAt = nowText();
    const Session finished = s;
    co_await upsert(finished);
    if (fromExit) co_await handOffAfterRun(sessionID, taskId(sessionID));
    if (d_.onRunFinished) co_await d_.onRunFinished();
}

void HermesConnector::pruneSessions() {
    if (sessions_.size() <= maxSessions) return;
    std::vector<std::pair<std::string, std::string>> idle;  // updatedAt, session id
    for (const auto& [id, session] : sessions_)
        if (!runs_.count(id)) idle.emplace_back(session.updatedAt, id);
    std::sort(idle.begin(), idle.end());
    const std::size_t excess = sessions_.size() - maxSessions;
    for (std::size_t i = 0; i < std::min(excess, idle.size()); ++i) sessions_.erase(idle[i].second);
}

}  // namespace wendro
