#include "WendroConnectors/Pi/PiConnector.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/DelayedCall.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/Transcripts/SessionFormatting.hpp"
#include "WendroConnectors/Pi/PiSessionFile.hpp"

#include <filesystem>
#include <stdexcept>

namespace wendro {

namespace {

const CommandLineTurnConnector::Texts texts{
    .noApprovals = "Pi 没有审批机制，工具调用不需要批准",
    .sessionBusy = "这个会话正在运行，等它这一轮结束再续聊",
    .startedAtComputer = "这个会话是在电脑上启动的，只能在电脑上中断",
};
constexpr std::string_view sessionAtComputer = "这个会话正在电脑上运行，等它停下再续聊";
constexpr std::string_view noSessionFile = "找不到这个 Pi 会话的记录文件";
// Pi writes a session down only once it has an answer: a turn cut before that left nothing.
constexpr std::string_view cutBeforeWritten = "这一轮被打断时 Pi 还没把这个会话写下来，没有可以接着聊的记录；请新开一个任务";
constexpr std::string_view unknownSessionFile = "这个 Pi 会话的记录文件认不出来";
constexpr std::string_view noExecutable = "本机没找到 pi 可执行文件";
constexpr std::string_view timedOut = "等 pi 回应超时";

std::string sessionKey(const std::string& taskId) { return taskId.substr(3); }

}  // namespace

std::shared_ptr<PiConnector> PiConnector::create(const asio::any_io_executor& executor, Dependencies dependencies) {
    return std::shared_ptr<PiConnector>(new PiConnector(executor, std::move(dependencies)));
}

PiConnector::PiConnector(const asio::any_io_executor& executor, Dependencies d)
    : CommandLineTurnConnector(executor, ConnectorKind::pi, texts, d.store, d.clock), d_(std::move(d)) {}

std::string PiConnector::makeTitle(std::string_view prompt, std::string_view projectPath) {
    return SessionFormatting::promptTitle(prompt, projectPath, placeholderTitle);
}

// --- the host's questions ---

asio::awaitable<std::map<std::string, TaskRecord>> PiConnector::recordsSnapshot() {
    auto body = [](PiConnector* self) -> asio::awaitable<std::map<std::string, TaskRecord>> { co_return self->records_; };
    co_return co_await onActor(body(this));
}

asio::awaitable<std::size_t> PiConnector::launchCount() {
    auto body = [](PiConnector* self) -> asio::awaitable<std::size_t> { co_return self->launches_.size(); };
    co_return co_await onActor(body(this));
}

asio::awaitable<void> PiConnector::stopAll() {
    auto self = shared_from_this();
    co_await onActor(stopAllHere());
}

asio::awaitable<void> PiConnector::stopAllHere() {
    for (const auto& [sessionID, launchID] : active_)
        if (auto record = records_.find(sessionID); record != records_.end()) record->second.status = TaskStatus::interrupted;
    for (const auto& [launchID, launch] : launches_) launch.handle->terminate();
    co_await jobs_->end();
}

// --- starting and continuing ---

asio::awaitable<ConnectorOutcome> PiConnector::startSession(std::string projectPath, std::string prompt) {
    co_await checkProject(projectPath);
    std::optional<AgentToolsInjection> injection = AgentToolsInjection::prepare(d_.tools(), *d_.registry, std::nullopt);
    Launched launched = co_await launch(piArguments(std::nullopt, injection), prompt, projectPath, injection);

    TaskRecord record;
    record.id = taskId(launched.sessionID);
    record.source = TaskSource::pi;
    record.title = makeTitle(prompt, projectPath);
    record.projectPath = projectPath;
    record.projectName = SessionFormatting::projectName(projectPath);
    record.status = TaskStatus::running;
    record.origin = TaskOrigin::watch;
    record.controllable = true;
    record.startedAt = record.updatedAt = nowText();
    if (injection) d_.registry->bind(injection->token, record.id);
    const std::string id = record.id;
    const bool running = co_await publishRecord(std::move(record), launched.launchID);
    co_return ConnectorOutcome{id, running, true};
}

asio::awaitable<ConnectorOutcome> PiConnector::continueSession(std::string sessionID, std::string prompt) {
    const std::string oldTaskId = taskId(sessionID);
    const std::optional<TaskRecord> task = co_await d_.store->task(oldTaskId);
    // None of our runs has it (checked above), so a running session is the computer's, whatever
    // origin the store keeps for a task the phone started.
    if (task && task->status == TaskStatus::running) throw ConnectorError(std::string(sessionAtComputer));

    const std::string sessions = d_.paths().sessionsDirectory();
    auto lookup = [sessions, sessionID] {
        SessionFile found;
        found.path = PiSessionFile::fileURL(sessionID, sessions);
        if (!found.path) return found;
        if (auto header = PiSessionFile::readHeader(*found.path)) {
            found.cwd = header->cwd;
            found.timestamp = header->timestamp;
        }
        return found;
    };
    const SessionFile file = co_await d_.pool->run(std::move(lookup));
    if (!file.path)
        throw ConnectorError(std::string(task && task->status == TaskStatus::interrupted ? cutBeforeWritten : noSessionFile));
    if (!file.cwd) throw ConnectorError(std::string(unknownSessionFile));
    const std::string cwd = *file.cwd;
    co_await checkProject(cwd);

    std::optional<AgentToolsInjection> injection = AgentToolsInjection::prepare(d_.tools(), *d_.registry, oldTaskId);
    Launched launched = co_await launch(piArguments(file.path, injection), prompt, cwd, injection);
    const std::string newTaskId = taskId(launched.sessionID);
    if (injection) d_.registry->bind(injection->token, newTaskId);

    std::optional<TaskRecord> record = co_await d_.store->task(newTaskId);
    if (!record)
        if (auto known = records_.find(launched.sessionID); known != records_.end()) record = known->second;
    if (!record) {
        record.emplace();
        record->id = newTaskId;
        record->source = TaskSource::pi;
        record->title = SessionFormatting::clipped(UnicodeText::collapsedWhiteSpace(prompt), SessionFormatting::shortTextLimit);
        record->projectPath = cwd;
        record->projectName = SessionFormatting::projectName(cwd);
        record->origin = TaskOrigin::watch;
        record->startedAt = file.timestamp ? ProtocolJSON::timestamp(*file.timestamp) : nowText();
    }
    record->status = TaskStatus::running;
    record->pendingRequest.reset();
    record->controllable = true;
    record->updatedAt = nowText();
    record->artifacts.reset();
    const bool running = co_await publishRecord(std::move(*record), launched.launchID);
    co_return ConnectorOutcome{newTaskId, running, true};
}

bool PiConnector::interruptRun(const std::string& sessionID) {
    auto running = active_.find(sessionID);
    if (running == active_.end() || !launches_.count(running->second)) return false;
    launches_.at(running->second).handle->interrupt();
    return true;
}

std::optional<TaskRecord> PiConnector::markInterrupted(const std::string& sessionID, const std::string& now) {
    return markInterruptedIn(records_, sessionID, now, [](const TaskRecord& record) { return record; });
}

asio::awaitable<void> PiConnector::checkProject(std::string path) {
    if (path.empty()) throw projectFolderError(FailureDiagnosis::projectMissing(), path);
    if (auto diagnosis = co_await d_.directoryProbe->diagnose(path)) throw projectFolderError(*diagnosis, path);
    if (!PlatformPath::isDirectory(path)) throw projectFolderError(FailureDiagnosis::projectMissing(), path);
}

// --- one run ---

asio::awaitable<PiConnector::Launched> PiConnector::launch(std::vector<std::string> arguments, std::string prompt,
                                                           std::string workingDirectory,
                                                           std::optional<AgentToolsInjection> injection) {
    const std::optional<std::string> executable = d_.binary();
    if (!executable) throw ConnectorError(std::string(noExecutable));
    const std::string launchID = RandomID::uuid();
    auto box = OneShotContinuation<std::string>::create();
    auto reader = std::make_shared<PiJSONStreamReader>();
    std::weak_ptr<PiConnector> weak = weak_from_this();
    const auto strand = this->strand();
    reader->setCallbacks([box](const std::string& id) { box->resumeReturning(id); },
                         [weak, strand, launchID, jobs = jobs_](const PiJSONStreamReader::Result& result) {
                             jobs->spawn(strand, resultArrived(weak, launchID, result));
                         });

    AgentBinary::Environment overrides = injection ? injection->environment() : AgentBinary::Environment{};
    PiLaunchRequest request;
    request.executable = *executable;
    request.arguments = std::move(arguments);
    request.input = std::move(prompt);
    request.workingDirectory = std::move(workingDirectory);
    request.environment = AgentBinary::launchEnvironment(
        *executable, overrides, d_.environment ? *d_.environment : PlatformProcess::currentEnvironment());
    // Counts the run until its exit, which comes after its last output, has been reported.
    auto running = std::make_shared<JobGroup::Hold>(jobs_->hold());
    auto exit = [box, reader, running](AgentRunEnd end) {
        std::string early = "pi 退出了，没有拿到会话 id（" + exitWording(end.exit()) + "）";
        if (end.errorOutput) early += "：" + *end.errorOutput;
        box->resumeThrowing(ConnectorError(std::move(early), end.errorOutput.has_value()));
        reader->finish(end.status, std::move(end.errorOutput));
        running->release();
    };
    std::shared_ptr<PiProcessHandle> handle;
    try {
        handle = d_.launcher->launch(
            request, [reader](std::string_view chunk) { reader->feed(chunk); }, std::move(exit));
    } catch (const std::exception& error) {
        throw ConnectorError("起不了 pi：" + std::string(error.what()));
    }
    launches_[launchID] = Launch{handle, std::nullopt, false, std::nullopt};
    // Begun while the connector ends: that end awaits it, so it ends at once.
    if (jobs_->isEnding()) handle->terminate();

    std::exception_ptr failure;
    std::string sessionID;
    try {
        sessionID = co_await awaitSessionID(box);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        handle->terminate();
        launches_.erase(launchID);
        std::rethrow_exception(failure);
    }
    if (auto found = launches_.find(launchID); found != launches_.end()) found->second.sessionID = sessionID;
    active_[sessionID] = launchID;
    co_return Launched{launchID, sessionID};
}

asio::awaitable<std::string> PiConnector::awaitSessionID(std::shared_ptr<OneShotContinuation<std::string>> box) {
    auto expire = [box] { box->resumeThrowing(ConnectorError(std::string(timedOut))); };
    co_return co_await valueWithin(box, std::chrono::duration_cast<Clock::Duration>(sessionIDTimeout), *d_.clock,
                                   std::move(expire));
}

asio::awaitable<void> PiConnector::upsert(TaskRecord record) { co_await d_.store->upsert(std::move(record)); }

asio::awaitable<bool> PiConnector::publishRecord(TaskRecord record, std::string launchID) {
    records_[sessionKey(record.id)] = record;
    co_await d_.store->claim(std::move(record));
    auto launch = launches_.find(launchID);
    if (launch == launches_.end()) co_return false;
    launch->second.ready = true;
    if (launch->second.result) {
        // The process ended before its record was out: the record takes its end at once.
        co_await runFinished(launchID, false);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> PiConnector::resultArrived(std::weak_ptr<PiConnector> weak, std::string launchID,
                                                 PiJSONStreamReader::Result result) {
    if (auto self = weak.lock()) co_await self->recordResult(std::move(launchID), std::move(result));
}

asio::awaitable<void> PiConnector::recordResult(std::string launchID, PiJSONStreamReader::Result result) {
    auto launch = launches_.find(launchID);
    if (launch == launches_.end() || launch->second.result) co_return;
    launch->second.result = std::move(result);
    if (launch->second.ready) co_await runFinished(launchID, true);
}

asio::awaitable<void> PiConnector::runFinished(std::string launchID, bool releaseOwnership) {
    auto found = launches_.find(launchID);
    if (found == launches_.end()) co_return;
    Launch launch = std::move(found->second);
    launches_.erase(found);
    if (!launch.result || !launch.sessionID) co_return;
    const std::string sessionID = *launch.sessionID;
    if (auto running = active_.find(sessionID); running != active_.end() && running->second == launchID) active_.erase(running);
    auto known = records_.find(sessionID);
    if (known == records_.end()) co_return;
    TaskRecord& record = known->second;
    const PiJSONStreamReader::Result& result = *launch.result;
    applyRunEnd(record.status, record.lastMessage,
                RunEnd{result.failed, result.aborted, &result.lastText, &result.errorMessage, &result.errorOutput});
    record.pendingRequest.reset();
    record.updatedAt = nowText();
    const TaskRecord finished = record;
    co_await upsert(finished);
    if (releaseOwnership && !active_.count(sessionID)) co_await handOffAfterRun(sessionID, finished.id);
    logger("pi").info("pi run finished: ", logPublic(std::string(rawValue(finished.status))));
    if (d_.onRunFinished) co_await d_.onRunFinished();
}

}  // namespace wendro
