#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Dispatch/TaskHandle.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptFileRefs.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <cstdlib>
#include <sys/stat.h>
#include <type_traits>
#include <chrono>
#include <cmath>
#include <typeinfo>
#include <utility>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::dispatcher); }

std::string kindName(ConnectorKind kind) { return std::string(rawValue(kind)); }

std::string kindName(Command::Kind kind) { return std::string(rawValue(kind)); }

bool isActive(TaskStatus status) {
    return status == TaskStatus::running || status == TaskStatus::waitingApproval ||
           status == TaskStatus::waitingInput;
}

// F lies below W: W + "/" is a proper prefix of F ("/" alone when W is "/").
bool liesBelow(const std::string& folder, const std::string& base) {
    const std::string prefix = base == "/" ? "/" : base + "/";
    return folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0;
}

bool atOrBelow(const std::string& folder, const std::string& base) {
    return folder == base || liesBelow(folder, base);
}


bool pathExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string canonicalOrSelf(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string result = real;
        std::free(real);
        return result;
    }
    return path;
}

bool isCancelled(const std::exception_ptr& error) { return isCancellation(error); }

const std::string& taskFolder(const TaskRecord& record) {
    return record.worktreePath ? *record.worktreePath : record.projectPath;
}

asio::awaitable<ConnectorOutcome> answerOperation(std::shared_ptr<TaskConnector> connector,
                                                  Command::Approve payload) {
    co_return co_await connector->answerApprovalWithAnswers(payload.taskId, payload.requestId, payload.decision,
                                                            payload.answers);
}

asio::awaitable<ConnectorOutcome> interruptOperation(std::shared_ptr<TaskConnector> connector, std::string taskId) {
    co_return co_await connector->interrupt(std::move(taskId));
}

asio::awaitable<ConnectorOutcome> followUpOperation(std::shared_ptr<TaskConnector> connector, std::string taskId,
                                                    std::string prompt, ImageFiles images, ModelSelection model) {
    co_return co_await connector->followUpWithModel(std::move(taskId), std::move(prompt), std::move(images),
                                                    std::move(model));
}

} // namespace

// The one run of a remembered command; every arrival of its id waits for it. Touched only on
// the dispatcher's strand.
struct CommandDispatcher::PendingResult {
    std::optional<CommandResult> value;
    std::vector<std::shared_ptr<Channel<CommandResult>>> waiters;

    void complete(const CommandResult& result) {
        value = result;
        for (auto& waiter : waiters) {
            waiter->send(result);
        }
        waiters.clear();
    }
};

// ---------------------------------------------------------------------------------------------
// Construction and registration

std::shared_ptr<CommandDispatcher> CommandDispatcher::create(const asio::any_io_executor& executor,
                                                             std::shared_ptr<DispatcherStore> store,
                                                             std::vector<std::shared_ptr<TaskConnector>> connectors,
                                                             std::vector<std::shared_ptr<MessageReader>> readers,
                                                             Services services, Options options) {
    auto dispatcher = std::make_shared<CommandDispatcher>(executor, std::move(store), std::move(services),
                                                          std::move(options));
    for (auto& connector : connectors) {
        if (connector) {
            dispatcher->connectors_.emplace(connector->kind(), std::move(connector));
        }
    }
    for (auto& reader : readers) {
        if (reader) {
            dispatcher->readers_.emplace(reader->kind(), std::move(reader));
        }
    }
    return dispatcher;
}

CommandDispatcher::CommandDispatcher(const asio::any_io_executor& executor, std::shared_ptr<DispatcherStore> store,
                                     Services services, Options options)
    : Actor(executor),
      store_(std::move(store)),
      clock_(options.clock ? options.clock : &systemClock()),
      services_(std::move(services)),
      directoryProbe_(std::move(options.directoryProbe)),
      systemPermissionInspector_(std::move(options.systemPermissionInspector)),
      systemPermissionInspectionTimeout_(options.systemPermissionInspectionTimeout) {}

namespace {

template <class Body>
asio::awaitable<void> runVoid(Body body) {
    body();
    co_return;
}

template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> runValue(Body body) {
    co_return body();
}

} // namespace

asio::awaitable<void> CommandDispatcher::setRemoteControl(std::shared_ptr<RemoteControlling> service) {
    auto self = shared_from_this();
    auto body = [self, service = std::move(service)]() mutable { self->remoteControl_ = std::move(service); };
    co_await onActor(runVoid(std::move(body)));
}

asio::awaitable<void> CommandDispatcher::registerConnector(std::shared_ptr<TaskConnector> connector) {
    if (!connector) {
        co_return;
    }
    auto self = shared_from_this();
    auto body = [self, connector = std::move(connector)]() mutable {
        self->connectors_[connector->kind()] = std::move(connector);
    };
    co_await onActor(runVoid(std::move(body)));
}

asio::awaitable<void> CommandDispatcher::removeConnector(ConnectorKind kind) {
    auto self = shared_from_this();
    auto body = [self, kind] { self->connectors_.erase(kind); };
    co_await onActor(runVoid(std::move(body)));
}

asio::awaitable<void> CommandDispatcher::registerReader(std::shared_ptr<MessageReader> reader) {
    if (!reader) {
        co_return;
    }
    auto self = shared_from_this();
    auto body = [self, reader = std::move(reader)]() mutable { self->readers_[reader->kind()] = std::move(reader); };
    co_await onActor(runVoid(std::move(body)));
}

asio::awaitable<void> CommandDispatcher::setSystemPermissionInspector(SystemPermissionInspector inspector) {
    auto self = shared_from_this();
    auto body = [self, inspector = std::move(inspector)]() mutable {
        ++self->systemPermissionGeneration_;
        self->systemPermissionInspector_ = std::move(inspector);
    };
    co_await onActor(runVoid(std::move(body)));
}

asio::awaitable<std::size_t> CommandDispatcher::rememberedCommandCount() {
    auto self = shared_from_this();
    auto body = [self] { return self->entries_.size(); };
    co_return co_await onActor(runValue(std::move(body)));
}

// ---------------------------------------------------------------------------------------------
// Intake

asio::awaitable<CommandResult> CommandDispatcher::dispatch(Command command) {
    co_return co_await onActor(dispatchOnActor(shared_from_this(), std::move(command)));
}

asio::awaitable<CommandResult> CommandDispatcher::dispatchOnActor(std::shared_ptr<CommandDispatcher> self,
                                                                  Command command) {
    const std::string hostId = co_await self->store_->agentId();
    if (command.agentId != hostId) {
        log().warning("拒绝目标不是本机的命令：", logPublic(command.id));
        CommandResult refusal;
        refusal.commandId = command.id;
        refusal.ok = false;
        refusal.error = "命令的目标电脑不是本机";
        refusal.taskId = taskIdOf(command);
        refusal.finishedAt = ProtocolJSON::timestamp(self->clock_->now());
        co_return refusal;
    }
    // From here to the insertion there is no suspension, so copies that arrive together share
    // one run.
    if (auto found = self->entries_.find(command.id); found != self->entries_.end()) {
        log().info("命令 ", logPublic(command.id), " 重复到达，沿用第一次的结果");
        co_return co_await awaitResult(found->second.pending);
    }
    auto pending = std::make_shared<PendingResult>();
    const std::string id = command.id;
    self->entries_.emplace(id, Entry{pending, false});
    self->order_.push_back(id);
    self->pruneEntries();
    spawnTask(self->strand(), "dispatcher.command", runCommand(self, std::move(command), pending));
    co_return co_await awaitResult(pending);
}

asio::awaitable<CommandResult> CommandDispatcher::awaitResult(std::shared_ptr<PendingResult> pending) {
    if (pending->value) {
        co_return *pending->value;
    }
    auto waiter = std::make_shared<Channel<CommandResult>>(1);
    pending->waiters.push_back(waiter);
    auto result = co_await waiter->receive();
    co_return result ? std::move(*result) : CommandResult{};
}

asio::awaitable<void> CommandDispatcher::runCommand(std::weak_ptr<CommandDispatcher> weak, Command command,
                                                    std::shared_ptr<PendingResult> pending) {
    CommandResult result;
    if (auto self = weak.lock()) {
        std::exception_ptr error;
        try {
            result = co_await self->execute(command);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // Whatever escaped the handlers still answers the phone, and every waiter with it.
            const std::string message = errorText(error);
            log().error("命令 ", logPublic(command.id), " 失败：", logPrivate(message));
            result = CommandResult{};
            result.commandId = command.id;
            result.ok = false;
            result.error = std::string(UnicodeText::characterPrefix(message, errorTextLimit));
            result.taskId = taskIdOf(command);
            result.finishedAt = ProtocolJSON::timestamp(self->clock_->now());
        }
        co_await self->finishEntry(command.id);
    } else {
        result.commandId = command.id;
        result.ok = false;
        result.error = "分发器已经停止";
        result.finishedAt = ProtocolJSON::timestamp(systemClock().now());
    }
    pending->complete(result);
}

asio::awaitable<void> CommandDispatcher::finishEntry(std::string commandId) {
    if (auto found = entries_.find(commandId); found != entries_.end()) {
        found->second.finished = true;
    }
    pruneEntries();
    co_return;
}

void CommandDispatcher::pruneEntries() {
    std::size_t position = 0;
    while (entries_.size() > rememberedCommandLimit && position < order_.size()) {
        auto found = entries_.find(order_[position]);
        if (found == entries_.end()) {
            order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
        } else if (found->second.finished) {
            entries_.erase(found);
            order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(position));
        } else {
            ++position;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Shared routines

std::optional<std::string> CommandDispatcher::taskIdOf(const Command& command) {
    using Kind = Command::Kind;
    switch (command.kind) {
    case Kind::followUp:
        return command.followUp ? std::optional(command.followUp->taskId) : std::nullopt;
    case Kind::approve:
        return command.approve ? std::optional(command.approve->taskId) : std::nullopt;
    case Kind::interrupt:
        return command.interrupt ? std::optional(command.interrupt->taskId) : std::nullopt;
    case Kind::fetchMessages:
        return command.fetchMessages ? std::optional(command.fetchMessages->taskId) : std::nullopt;
    case Kind::fetchFile:
        return command.fetchFile ? std::optional(command.fetchFile->taskId) : std::nullopt;
    case Kind::fetchChanges:
        return command.fetchChanges ? std::optional(command.fetchChanges->taskId) : std::nullopt;
    case Kind::mergeWorktree:
        return command.mergeWorktree ? std::optional(command.mergeWorktree->taskId) : std::nullopt;
    case Kind::deleteTask:
        return command.deleteTask ? std::optional(command.deleteTask->taskId) : std::nullopt;
    default:
        return std::nullopt;
    }
}

std::string CommandDispatcher::errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DispatchFailure& failure) {
        return failure.message;
    } catch (const ConnectorError& connectorError) {
        if (!connectorError.message().empty()) {
            return connectorError.message();
        }
        return describeException(connectorError);
    } catch (...) {
        return describeException(std::current_exception());
    }
}

std::string CommandDispatcher::qualifiedTaskId(std::string_view taskId, ConnectorKind kind) {
    const std::string trimmed(UnicodeText::trimmed(taskId));
    if (trimmed.empty()) {
        throw DispatchFailure(kindName(kind) + " 连接器没有返回任务 id");
    }
    if (connectorKindOfTaskId(trimmed) == kind) {
        return trimmed;
    }
    return kindName(kind) + ":" + trimmed;
}

namespace {

using NoticeBox = Channel<std::optional<SystemPermissionNotice>>;

asio::awaitable<void> runInspector(CommandDispatcher::SystemPermissionInspector inspector,
                                   std::shared_ptr<NoticeBox> box) {
    std::optional<SystemPermissionNotice> notice = co_await inspector();
    box->send(std::move(notice));
}

Clock::Duration secondsToDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = std::isnan(seconds) || seconds < 0 ? 0 : 3600.0 * 24 * 365;
    }
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

} // namespace

asio::awaitable<std::optional<SystemPermissionNotice>> CommandDispatcher::inspectSystemPermission(
    SystemPermissionInspector inspector, double timeout, Clock& clock) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (!inspector || cancellation.cancelled() != asio::cancellation_type::none) {
        co_return std::nullopt;
    }
    auto box = std::make_shared<NoticeBox>(1);
    auto executor = co_await asio::this_coro::executor;
    TaskHandle worker = spawnTask(executor, "dispatcher.inspection", runInspector(std::move(inspector), box));
    std::optional<SystemPermissionNotice> notice;
    try {
        auto received = co_await withTimeout(box->receive(), secondsToDuration(timeout), clock);
        if (received && *received) {
            notice = std::move(**received);
        }
    } catch (...) {
        notice.reset();
    }
    worker.cancel();
    co_return notice;
}

CommandResult CommandDispatcher::okResult(const Command& command, std::optional<std::string> taskId,
                                          std::optional<std::string> artifactId) const {
    CommandResult result;
    result.commandId = command.id;
    result.ok = true;
    result.taskId = std::move(taskId);
    result.artifactId = std::move(artifactId);
    result.finishedAt = ProtocolJSON::timestamp(clock_->now());
    return result;
}

// ---------------------------------------------------------------------------------------------
// Execution

asio::awaitable<CommandResult> CommandDispatcher::execute(Command command) {
    using Kind = Command::Kind;
    if (command.kind == Kind::setConnectorEnabled) {
        co_return co_await setConnectorEnabled(command);
    }
    std::exception_ptr error;
    if (command.kind == Kind::restartConnector) {
        try {
            if (!command.restartConnector) {
                throw DispatchFailure("缺少 restartConnector 载荷");
            }
            const auto& payload = *command.restartConnector;
            ConnectorRef ref(payload.connector,
                             payload.connector == ConnectorKind::acp ? payload.connectorId : std::nullopt);
            co_await restartConnector(std::move(ref));
        } catch (...) {
            error = std::current_exception();
        }
        if (!error) {
            co_return okResult(command, std::nullopt);
        }
        const std::string message = errorText(error);
        log().error("命令 ", logPublic(command.id), " 失败：", logPublic(message));
        CommandResult failed;
        failed.commandId = command.id;
        failed.ok = false;
        failed.error = std::string(UnicodeText::characterPrefix(message, errorTextLimit));
        failed.finishedAt = ProtocolJSON::timestamp(clock_->now());
        co_return failed;
    }

    const std::uint64_t generation = systemPermissionGeneration_;
    try {
        if (command.kind == Kind::remoteControl) {
            auto artifactId = co_await remoteControlCommand(command);
            co_return okResult(command, std::nullopt, std::move(artifactId));
        }
        if (command.kind == Kind::fetchChanges) {
            if (!command.fetchChanges) {
                throw DispatchFailure("缺少 fetchChanges 载荷");
            }
            auto artifactId = co_await fetchChanges(command.fetchChanges->taskId);
            co_return okResult(command, command.fetchChanges->taskId, std::move(artifactId));
        }
        PerformResult performed = co_await perform(command);
        if (performed.taskId && !performed.noTurnMark) {
            co_await store_->markWendroTurn(*performed.taskId, performed.turnEndsBefore);
        }
        co_return okResult(command, performed.taskId);
    } catch (...) {
        error = std::current_exception();
    }
    co_return co_await failureResult(command, error, generation);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command& command) {
    using Kind = Command::Kind;
    auto missing = [&] { return DispatchFailure("缺少 " + kindName(command.kind) + " 载荷"); };
    switch (command.kind) {
    case Kind::startTask:
        if (!command.startTask) throw missing();
        co_return co_await startTask(command);
    case Kind::followUp:
        if (!command.followUp) throw missing();
        co_return co_await followUp(command);
    case Kind::approve: {
        if (!command.approve) throw missing();
        const auto payload = *command.approve;
        TaskOperation operation = [payload](std::shared_ptr<TaskConnector> connector) {
            return answerOperation(std::move(connector), payload);
        };
        auto guarded = co_await runOnTaskConnector(payload.taskId, std::move(operation));
        co_return PerformResult{guarded.taskId, 0, true};
    }
    case Kind::interrupt: {
        if (!command.interrupt) throw missing();
        const std::string taskId = command.interrupt->taskId;
        TaskOperation operation = [taskId](std::shared_ptr<TaskConnector> connector) {
            return interruptOperation(std::move(connector), taskId);
        };
        auto guarded = co_await runOnTaskConnector(taskId, std::move(operation));
        co_return PerformResult{guarded.taskId, 0, true};
    }
    case Kind::fetchMessages:
        if (!command.fetchMessages) throw missing();
        co_await fetchMessages(command.fetchMessages->taskId, command.fetchMessages->limit);
        co_return PerformResult{command.fetchMessages->taskId, 0, true};
    case Kind::fetchFile:
        if (!command.fetchFile) throw missing();
        co_await fetchFile(*command.fetchFile);
        co_return PerformResult{command.fetchFile->taskId, 0, true};
    case Kind::mergeWorktree:
        if (!command.mergeWorktree) throw missing();
        co_return co_await mergeWorktree(command.mergeWorktree->taskId);
    case Kind::deleteTask:
        if (!command.deleteTask) throw missing();
        co_return co_await deleteTask(command.deleteTask->taskId);
    case Kind::removeProject:
        if (!command.removeProject) throw missing();
        co_await store_->removeProject(command.removeProject->projectPath);
        co_return PerformResult{std::nullopt, 0, true};
    default:
        throw missing();
    }
}

asio::awaitable<CommandResult> CommandDispatcher::failureResult(const Command& command, std::exception_ptr error,
                                                                std::uint64_t generation) {
    std::string message = errorText(error);
    std::optional<std::string> taskId;
    std::optional<FailureDiagnosis> diagnosis;
    bool rejected = false;
    bool privateDetail = false;
    try {
        std::rethrow_exception(error);
    } catch (const DispatchFailure& failure) {
        taskId = failure.taskId;
        diagnosis = failure.diagnosis;
        rejected = failure.rejectedByDispatcher;
        privateDetail = failure.containsPrivateDetail;
    } catch (const ConnectorError& connectorError) {
        privateDetail = connectorError.containsPrivateDetail();
        diagnosis = connectorError.diagnosis();
    } catch (const FailureDiagnosing& diagnosing) {
        diagnosis = diagnosing.diagnosis();
    } catch (...) {
    }
    if (!diagnosis) {
        // Services' own errors may explain themselves too.
        try {
            std::rethrow_exception(error);
        } catch (const FailureDiagnosing& diagnosing) {
            diagnosis = diagnosing.diagnosis();
        } catch (...) {
        }
    }
    log().error("命令 ", logPublic(command.id), " 失败：", privateDetail ? logPrivate(message) : logPublic(message));

    CommandResult result;
    result.commandId = command.id;
    result.ok = false;
    result.error = std::string(UnicodeText::characterPrefix(message, errorTextLimit));
    result.taskId = taskId ? taskId : taskIdOf(command);

    const bool startOrFollowUp =
        command.kind == Command::Kind::startTask || command.kind == Command::Kind::followUp;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool cancelled = isCancelled(error) || cancellation.cancelled() != asio::cancellation_type::none;
    if (startOrFollowUp && !diagnosis && !rejected && !cancelled && directoryProbe_ &&
        targetOwnsAgentProcess(command)) {
        if (auto folder = co_await workingFolder(command)) {
            diagnosis = co_await directoryProbe_->diagnose(*folder);
        }
    }
    result.diagnosis = diagnosis;
    if (startOrFollowUp && !cancelled && systemPermissionInspector_ && generation == systemPermissionGeneration_ &&
        co_await store_->agentId() == command.agentId) {
        auto inspector = systemPermissionInspector_;
        auto notice = co_await inspectSystemPermission(std::move(inspector), systemPermissionInspectionTimeout_, *clock_);
        if (notice && generation == systemPermissionGeneration_ && co_await store_->agentId() == command.agentId) {
            co_await store_->reportSystemPermission(*notice, result.taskId, command.agentId);
            result.systemPermission = std::move(notice);
        }
    }
    result.finishedAt = ProtocolJSON::timestamp(clock_->now());
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Lookups the handlers share

std::shared_ptr<TaskConnector> CommandDispatcher::connectorFor(ConnectorKind kind) const {
    auto found = connectors_.find(kind);
    if (found == connectors_.end()) {
        throw DispatchFailure("本机没有 " + kindName(kind) + " 连接器");
    }
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用");
    }
    return found->second;
}

bool CommandDispatcher::targetOwnsAgentProcess(const Command& command) const {
    std::optional<ConnectorKind> kind;
    if (command.kind == Command::Kind::startTask && command.startTask) {
        kind = connectorKind(command.startTask->source);
    } else if (command.kind == Command::Kind::followUp && command.followUp) {
        kind = connectorKindOfTaskId(command.followUp->taskId);
    }
    if (!kind) {
        return false;
    }
    auto found = connectors_.find(*kind);
    return found != connectors_.end() && found->second->ownsAgentProcess();
}

bool CommandDispatcher::isMerging(const std::string& taskId, const std::string& folder) const {
    if (merging_.contains(taskId)) {
        return true;
    }
    return std::any_of(merging_.begin(), merging_.end(),
                       [&](const auto& item) { return atOrBelow(folder, item.second.path); });
}

asio::awaitable<std::vector<std::string>> CommandDispatcher::existingWorktrees(std::string projectPath) {
    auto paths = co_await store_->worktreePaths(std::move(projectPath));
    std::vector<std::string> existing;
    for (auto& path : paths) {
        if (isDirectory(path)) {
            existing.push_back(std::move(path));
        }
    }
    co_return existing;
}

asio::awaitable<std::optional<std::string>> CommandDispatcher::workingFolder(const Command& command) {
    if (command.kind == Command::Kind::startTask) {
        if (!command.startTask || command.startTask->newProject) {
            co_return std::nullopt;
        }
        const std::string folder(UnicodeText::trimmed(command.startTask->projectPath));
        if (folder.empty()) {
            co_return std::nullopt;
        }
        if (pathExists(folder)) {
            co_return folder;
        }
        auto trees = co_await existingWorktrees(folder);
        if (trees.empty()) {
            co_return folder;
        }
        if (trees.size() == 1) {
            co_return trees.front();
        }
        co_return std::nullopt;
    }
    if (command.kind == Command::Kind::followUp && command.followUp) {
        auto record = co_await store_->task(command.followUp->taskId);
        if (!record) {
            co_return std::nullopt;
        }
        co_return taskFolder(*record);
    }
    co_return std::nullopt;
}

ConnectorKind CommandDispatcher::kindOfTaskId(const std::string& taskId) {
    auto kind = connectorKindOfTaskId(taskId);
    if (!kind || !isSafeSessionId(std::string_view(taskId).substr(taskId.find(':') + 1))) {
        throw DispatchFailure("无法识别的任务 id：" + taskId, taskId);
    }
    return *kind;
}

// ---------------------------------------------------------------------------------------------
// Starting tasks

void CommandDispatcher::reserveFolder(const std::string& folder, std::vector<std::string>& reserved) {
    ++activeStartDirectories_[folder];
    reserved.push_back(folder);
}

void CommandDispatcher::releaseFolders(std::vector<std::string>& reserved) {
    for (const auto& folder : reserved) {
        auto found = activeStartDirectories_.find(folder);
        if (found == activeStartDirectories_.end()) {
            continue;
        }
        if (--found->second <= 0) {
            activeStartDirectories_.erase(found);
        }
    }
    reserved.clear();
}

std::string CommandDispatcher::validateProjectParent(const std::string& parent, bool supported) const {
    if (!supported) {
        throw DispatchFailure("这台电脑不支持选择新项目的位置");
    }
    if (parent.empty() || parent.front() != '/') {
        throw DispatchFailure("新项目的位置必须是完整路径：" + parent);
    }
    struct stat info {};
    if (::stat(parent.c_str(), &info) != 0) {
        throw DispatchFailure("放新项目的文件夹不存在：" + parent);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw DispatchFailure("放新项目的位置不是文件夹：" + parent);
    }
    if (::access(parent.c_str(), W_OK) != 0) {
        throw DispatchFailure("没有权限在这个文件夹里新建项目：" + parent);
    }
    return parent;
}

namespace {

std::filesystem::path normalizedFolder(const std::string& path) {
    std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

} // namespace

asio::awaitable<std::string> CommandDispatcher::createProjectFolder(std::string rawName,
                                                                    std::optional<std::string> parent) {
    const std::string name(UnicodeText::trimmed(rawName));
    if (!Command::StartTask::isValidNewProjectName(name)) {
        throw DispatchFailure("项目名「" + name + "」不能用：只能是一层文件夹名，不能含 / \\ :，也不能以 . 开头");
    }
    std::string base;
    if (parent) {
        base = *parent;
    } else {
        auto root = co_await store_->projectsRoot();
        if (root && (*root == "~" || root->starts_with("~/"))) *root = PlatformPath::expandingTilde(*root, co_await store_->homeDirectory());
        if (!root || root->empty()) {
            throw DispatchFailure("这台电脑没有设置新项目的存放目录");
        }
        base = *root;
    }
    const std::filesystem::path folder = normalizedFolder(base) / name;
    if (folder.lexically_normal().parent_path() != normalizedFolder(base)) {
        throw DispatchFailure("项目名「" + name + "」不能用");
    }
    if (pathExists(folder.string())) {
        throw DispatchFailure("「" + name + "」已经存在了，请直接从项目列表里选它");
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw DispatchFailure("建不了项目文件夹：" + error.message());
    }
    co_return folder.string();
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::startTask(const Command& command) {
    const auto& payload = *command.startTask;
    const ConnectorKind kind = connectorKind(payload.source);
    auto connector = connectorFor(kind);

    std::shared_ptr<MultiAgentConnector> hub;
    std::string acpAgent;
    if (kind == ConnectorKind::acp) {
        hub = std::dynamic_pointer_cast<MultiAgentConnector>(connector);
        if (!payload.connectorId || !hub) {
            throw DispatchFailure("ACP 任务缺少 connectorId");
        }
        acpAgent = *payload.connectorId;
        co_await hub->checkCanStartTask(acpAgent);
    }
    if (payload.model || payload.effort) {
        if (kind == ConnectorKind::acp || !store_->connectorRegistry().models(kind)) {
            throw DispatchFailure(std::string(ConnectorRefusal::cannotChooseModel));
        }
    }
    if (payload.autoApprove) {
        if (kind != ConnectorKind::codex && kind != ConnectorKind::claude) {
            throw DispatchFailure("这个 agent 不支持自动批准");
        }
        if (*payload.autoApprove && !payload.newProject && !co_await store_->projectPath(payload.projectPath)) {
            throw DispatchFailure("不在项目中的会话不能开自动批准");
        }
    }
    std::optional<std::string> parent;
    if (payload.newProjectParent) {
        if (!payload.newProject) {
            throw DispatchFailure("newProjectParent 只能和 newProject 一起用");
        }
        const bool supported = co_await store_->supportsProjectParent();
        parent = validateProjectParent(*payload.newProjectParent, supported);
    }
    const bool wantsWorktree = payload.worktree.value_or(false);
    // Running in the project folder instead would silently drop what the phone asked for.
    if (wantsWorktree && !services_.worktrees) {
        throw DispatchFailure("这台电脑不支持为任务单独建 worktree");
    }
    ImageFiles images = co_await acceptAttachment(command, payload.attachments, kind);

    std::string folder;
    std::optional<std::string> createdFolder;
    if (payload.newProject) {
        folder = co_await createProjectFolder(*payload.newProject, parent);
        createdFolder = folder;
    } else {
        folder = payload.projectPath;
        if (kind != ConnectorKind::openclaw && UnicodeText::trimmed(payload.projectPath).empty()) {
            folder = co_await store_->homeDirectory();
        }
        if (!folder.empty() && !pathExists(folder)) {
            auto trees = co_await existingWorktrees(folder);
            if (trees.size() >= 2) {
                throw DispatchFailure("这个项目只在多个 worktree 中存在，请在其中一个会话里继续聊天");
            }
            if (trees.size() == 1) {
                folder = trees.front();
            }
        }
    }

    auto blockedByMerge = [this](const std::string& path) {
        return std::any_of(merging_.begin(), merging_.end(),
                           [&](const auto& item) { return atOrBelow(path, item.second.path); });
    };

    std::vector<std::string> reserved;
    std::optional<ManagedWorktree> worktree;
    std::exception_ptr error;
    PerformResult result;
    try {
        const std::string resolved = canonicalOrSelf(folder);
        if (blockedByMerge(resolved)) {
            throw DispatchFailure("这个会话正在合并");
        }
        reserveFolder(resolved, reserved);
        if (payload.autoApprove) {
            if (auto project = co_await store_->projectPath(folder)) {
                co_await store_->setAutoApprove(*payload.autoApprove, *project);
            }
        }
        std::string working = folder;
        if (wantsWorktree) {
            // None: the folder cannot have one, and the task runs in the folder itself.
            if (auto creation = co_await services_.worktrees->createWorktree(folder)) {
                working = creation->workingDirectory;
                worktree = creation->worktree;
            }
        }
        const std::string resolvedWorking = canonicalOrSelf(working);
        std::exception_ptr startError;
        ConnectorOutcome outcome;
        if (blockedByMerge(resolvedWorking)) {
            startError = std::make_exception_ptr(DispatchFailure("这个会话正在合并"));
        } else {
            if (resolvedWorking != resolved) {
                reserveFolder(resolvedWorking, reserved);
            }
            try {
                if (hub) {
                    outcome = co_await hub->startTaskForAgent(acpAgent, working, payload.prompt, images);
                } else {
                    ModelSelection model{payload.model, payload.effort};
                    outcome = co_await connector->startTaskWithModel(working, payload.prompt, images,
                                                                     std::move(model));
                }
            } catch (...) {
                startError = std::current_exception();
            }
        }
        if (startError) {
            if (worktree) {
                std::exception_ptr removal;
                try {
                    co_await services_.worktrees->removeWorktree(*worktree);
                } catch (...) {
                    removal = std::current_exception();
                }
                if (removal) {
                    log().warning("删除没用上的 worktree 失败：", logPrivate(errorText(removal)));
                }
            }
            std::rethrow_exception(startError);
        }
        const std::string taskId = qualifiedTaskId(outcome.taskId, kind);
        co_await store_->takeLiveOwnership(taskId);
        if (!outcome.retainsLiveOwnership) {
            co_await store_->releaseLiveOwnership(taskId);
        }
        // An ok is only given for a task that a crash right after it cannot make the host forget.
        if (!co_await store_->savePhoneStarted(taskId)) {
            createdFolder.reset();  // the task runs in it
            throw DispatchFailure(std::string(phoneTaskNotSaved), taskId);
        }
        result = PerformResult{taskId, 0, !(outcome.runsUnderWendro && connector->ownsAgentProcess())};
    } catch (...) {
        error = std::current_exception();
    }
    releaseFolders(reserved);
    if (error) {
        // An empty folder this start made would make a retry with the same name fail.
        if (createdFolder) {
            std::error_code ignored;
            std::filesystem::remove(*createdFolder, ignored);
        }
        std::rethrow_exception(error);
    }
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Follow-ups

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::followUp(const Command& command) {
    const auto payload = *command.followUp;
    const std::string& taskId = payload.taskId;
    auto record = co_await store_->task(taskId);
    if (record && record->worktreePath && !pathExists(*record->worktreePath)) {
        throw DispatchFailure("这个会话所在的 worktree 已经删掉了，没法在原来的目录里续聊：" + *record->worktreePath,
                              taskId);
    }
    std::optional<std::string> project;
    if (payload.autoApprove) {
        record = co_await store_->task(taskId);
        if (record) {
            const ConnectorKind kind = connectorKind(record->source);
            if (kind != ConnectorKind::codex && kind != ConnectorKind::claude) {
                throw DispatchFailure("这个 agent 不支持自动批准", taskId);
            }
            if (record->outsideProject.value_or(false)) {
                if (*payload.autoApprove) {
                    throw DispatchFailure("不在项目中的会话不能开自动批准", taskId);
                }
            } else {
                project = record->projectPath;
            }
        }
    }
    auto turnEnds = std::make_shared<std::int64_t>(0);
    auto self = shared_from_this();
    TaskOperation operation = [self, command, project, turnEnds](std::shared_ptr<TaskConnector> connector) {
        return self->followUpOnConnector(std::move(connector), command, project, turnEnds);
    };
    auto guarded = co_await runOnTaskConnector(taskId, std::move(operation));
    const bool counts = guarded.ranUnderWendro;
    co_return PerformResult{guarded.taskId, counts && guarded.taskId == taskId ? *turnEnds : 0, !counts};
}

asio::awaitable<ConnectorOutcome> CommandDispatcher::followUpOnConnector(std::shared_ptr<TaskConnector> connector,
                                                                         Command command,
                                                                         std::optional<std::string> project,
                                                                         std::shared_ptr<std::int64_t> turnEnds) {
    const auto& payload = *command.followUp;
    if (payload.autoApprove && project) {
        co_await store_->setAutoApprove(*payload.autoApprove, *project);
    }
    ImageFiles images = co_await acceptAttachment(command, payload.attachments, connector->kind());
    *turnEnds = co_await store_->turnEndCount(payload.taskId);
    ModelSelection model{payload.model, payload.effort};
    co_return co_await followUpOperation(std::move(connector), payload.taskId, payload.prompt, std::move(images),
                                         std::move(model));
}

// ---------------------------------------------------------------------------------------------
// Task-scoped operations

void CommandDispatcher::decrementActive(const std::string& taskId) {
    auto found = activeTaskCommands_.find(taskId);
    const std::int64_t left = (found == activeTaskCommands_.end() ? 1 : found->second) - 1;
    if (left > 0) {
        found->second = left;
    } else if (found != activeTaskCommands_.end()) {
        activeTaskCommands_.erase(found);
    }
}

asio::awaitable<CommandDispatcher::GuardResult> CommandDispatcher::runOnTaskConnector(std::string taskId,
                                                                                      TaskOperation operation) {
    const ConnectorKind kind = kindOfTaskId(taskId);
    auto connector = connectorFor(kind);
    auto record = co_await store_->task(taskId);
    if (!record || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    // No suspension from these checks to the count, so a delete or merge that starts later
    // sees this command.
    if (deletingTasks_.contains(taskId)) {
        throw DispatchFailure("这个会话正在删除", taskId);
    }
    if (isMerging(taskId, taskFolder(*record))) {
        throw DispatchFailure("这个会话正在合并", taskId);
    }
    ++activeTaskCommands_[taskId];

    std::exception_ptr error;
    GuardResult result;
    // A connector that drives the task holds its own owner; a failure here must not take it away.
    bool tookOwnership = false;
    try {
        tookOwnership = co_await store_->takeLiveOwnership(taskId);
        ConnectorOutcome outcome = co_await operation(connector);
        const std::string resulting = qualifiedTaskId(outcome.taskId, kind);
        std::vector<std::string> owned{taskId};
        if (resulting != taskId) {
            co_await store_->takeLiveOwnership(resulting);
            owned.push_back(resulting);
        }
        for (const auto& id : owned) {
            if (!(outcome.retainsLiveOwnership && id == resulting)) {
                co_await store_->releaseLiveOwnership(id);
            }
        }
        result = GuardResult{resulting, outcome.runsUnderWendro && connector->ownsAgentProcess()};
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        decrementActive(taskId);
        co_return result;
    }
    if (tookOwnership) co_await store_->releaseLiveOwnership(taskId);
    decrementActive(taskId);
    if (isCancelled(error)) {
        std::rethrow_exception(error);
    }
    DispatchFailure failure(errorText(error), taskId, false);
    try {
        std::rethrow_exception(error);
    } catch (const DispatchFailure& own) {
        failure.diagnosis = own.diagnosis;
        failure.rejectedByDispatcher = own.rejectedByDispatcher;
    } catch (const FailureDiagnosing& diagnosing) {
        failure.diagnosis = diagnosing.diagnosis();
    } catch (...) {
    }
    try {
        std::rethrow_exception(error);
    } catch (const ConnectorError& connectorError) {
        // The failure log line must still withhold the connector's private text.
        failure.containsPrivateDetail = connectorError.containsPrivateDetail();
    } catch (...) {
    }
    throw failure;
}

// ---------------------------------------------------------------------------------------------
// Deleting tasks

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::deleteTask(std::string taskId) {
    if (co_await store_->isHidden(taskId)) {
        co_return PerformResult{taskId, 0, true};
    }
    auto record = co_await store_->task(taskId);
    if (!record) {
        throw DispatchFailure("本机没有这个会话", taskId);
    }
    const std::string busy = "会话还在进行中，等它停下来再删除";
    if (isActive(record->status) || activeTaskCommands_.contains(taskId) ||
        isMerging(taskId, taskFolder(*record)) || deletingTasks_.contains(taskId)) {
        throw DispatchFailure(busy, taskId);
    }
    auto connector = connectorFor(record->connectorRef().kind);
    const ConnectorKind kind = connector->kind();
    if (kind != ConnectorKind::codex && kind != ConnectorKind::claude) {
        throw DispatchFailure(std::string(ConnectorRefusal::cannotDeleteDesktopSession), taskId);
    }
    deletingTasks_.insert(taskId);
    std::exception_ptr error;
    try {
        auto again = co_await store_->task(taskId);
        if (!again || isActive(again->status)) {
            throw DispatchFailure(busy, taskId);
        }
        co_await connector->deleteDesktopSession(taskId);
        co_await store_->hideTask(taskId);
    } catch (...) {
        error = std::current_exception();
    }
    deletingTasks_.erase(taskId);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return PerformResult{taskId, 0, true};
}

// ---------------------------------------------------------------------------------------------
// Merging worktrees

namespace {

asio::awaitable<void> archiveSessions(std::vector<std::pair<std::string, std::shared_ptr<TaskConnector>>> sessions) {
    for (auto& [taskId, connector] : sessions) {
        co_await connector->archiveOnProjectRemoval(taskId);
    }
}

} // namespace

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::mergeWorktree(std::string taskId) {
    const ConnectorKind kind = kindOfTaskId(taskId);
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用", taskId);
    }
    auto record = co_await store_->task(taskId);
    if (!record) {
        if (co_await store_->isHidden(taskId)) {
            co_return PerformResult{taskId, 0, true};
        }
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    const std::string notManaged = "这个会话不是从手机开的 worktree，没法合并";
    if (!services_.worktrees) {
        throw DispatchFailure(notManaged, taskId);
    }
    auto worktree = co_await services_.worktrees->managedWorktree(taskFolder(*record));
    if (!worktree) {
        throw DispatchFailure(notManaged, taskId);
    }
    const std::string busy = "会话还在进行中，等它停下来再合并";
    auto first = co_await store_->tasksInFolder(worktree->path);
    {
        // No suspension from here to the registration.
        bool working = isActive(record->status);
        std::set<std::string> ids{taskId};
        for (const auto& task : first) {
            working = working || isActive(task.status);
            ids.insert(task.id);
        }
        for (const auto& id : ids) {
            working = working || activeTaskCommands_.contains(id) || deletingTasks_.contains(id);
        }
        for (const auto& [folder, count] : activeStartDirectories_) {
            working = working || (count > 0 && atOrBelow(folder, worktree->path));
        }
        if (working) {
            throw DispatchFailure(busy, taskId);
        }
        for (const auto& [other, tree] : merging_) {
            if (tree.path == worktree->path) {
                throw DispatchFailure("这个会话正在合并", taskId);
            }
        }
        merging_[taskId] = *worktree;
    }
    std::exception_ptr error;
    PerformResult result{taskId, 0, true};
    try {
        auto second = co_await store_->tasksInFolder(worktree->path);
        auto current = co_await store_->task(taskId);
        bool working = current && isActive(current->status);
        for (const auto& task : second) {
            working = working || isActive(task.status);
        }
        if (working) {
            throw DispatchFailure(busy, taskId);
        }
        WorktreeMergeOutcome outcome{};
        std::exception_ptr mergeError;
        try {
            outcome = co_await services_.worktrees->mergeWorktree(*worktree, record->title);
        } catch (...) {
            mergeError = std::current_exception();
        }
        if (mergeError) {
            throw DispatchFailure(errorText(mergeError), taskId);
        }
        if (outcome == WorktreeMergeOutcome::mergedButKept) {
            throw DispatchFailure("已经合并到 " + worktree->baseBranch +
                                      "，但 worktree 里又有新的改动，没有删除；可以再合并一次",
                                  taskId);
        }
        auto third = co_await store_->tasksInFolder(worktree->path);
        std::set<std::string> drop{taskId};
        for (const auto& task : third) {
            drop.insert(task.id);
        }
        std::vector<std::pair<std::string, std::shared_ptr<TaskConnector>>> sessions;
        for (const auto& id : drop) {
            co_await store_->hideTask(id);
            if (auto idKind = connectorKindOfTaskId(id)) {
                if (auto found = connectors_.find(*idKind); found != connectors_.end()) {
                    sessions.emplace_back(id, found->second);
                }
            }
        }
        if (!sessions.empty()) {
            spawnTask(strand(), "dispatcher.archive", archiveSessions(std::move(sessions)));
        }
    } catch (...) {
        error = std::current_exception();
    }
    merging_.erase(taskId);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return result;
}

// ---------------------------------------------------------------------------------------------
// Task messages and resends

std::pair<std::shared_ptr<MessageReader>, ConnectorKind> CommandDispatcher::readerForTask(
    const std::string& taskId) const {
    const ConnectorKind kind = kindOfTaskId(taskId);
    auto found = readers_.find(kind);
    if (found == readers_.end()) {
        throw DispatchFailure("本机读不了 " + kindName(kind) + " 的对话记录", taskId);
    }
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用", taskId);
    }
    return {found->second, kind};
}

asio::awaitable<void> CommandDispatcher::fetchMessages(std::string taskId, std::optional<std::int64_t> limit) {
    auto [reader, kind] = readerForTask(taskId);
    // Only tasks this host shows reach a reader, which builds paths from the id.
    if (!co_await store_->task(taskId) || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    const std::int64_t effective = limit ? std::min(*limit, transcriptLimit) : transcriptLimit;
    auto transcript = co_await reader->transcript(taskId, effective);
    auto [messages, pending] = co_await messagesFrom(std::move(transcript.entries), taskId);
    co_await publishTaskMessages(taskId, std::move(messages), transcript.hasMore);
    if (pending && services_.attachments) {
        startRefreshAfterUploads(taskId, kind, reader, effective);
    }
}

asio::awaitable<std::pair<std::vector<Message>, bool>> CommandDispatcher::messagesFrom(
    std::vector<TranscriptEntry> entries, std::string taskId) {
    std::vector<Message> messages;
    std::vector<bool> pending;
    if (services_.attachments) {
        const std::string agentId = co_await store_->agentId();
        auto resolved = co_await services_.attachments->resolveAttachments(entries, agentId);
        messages = std::move(resolved.messages);
        pending = std::move(resolved.pending);
    } else {
        for (const auto& entry : entries) {
            messages.push_back(entry.message);
            pending.push_back(false);
        }
    }
    const bool mentionsFiles = std::any_of(entries.begin(), entries.end(), [](const TranscriptEntry& entry) {
        return entry.message.role == Message::Role::agent && !entry.pathCandidates.empty();
    });
    if (mentionsFiles) {
        if (auto record = co_await store_->task(taskId)) {
            const std::string folder = taskFolder(*record);
            for (std::size_t i = 0; i < entries.size() && i < messages.size(); ++i) {
                if (entries[i].message.role != Message::Role::agent) {
                    continue;
                }
                auto refs = TranscriptFileRefs::resolve(entries[i].pathCandidates, folder);
                if (refs.empty()) {
                    continue;
                }
                if (services_.files) {
                    for (auto& ref : refs) {
                        auto cached = co_await services_.files->cachedFetch(ref.path);
                        ref.artifactId = cached ? std::optional(cached->id) : std::nullopt;
                    }
                }
                messages[i].files = std::move(refs);
            }
        }
    }
    std::vector<Message> kept;
    bool anyPending = false;
    for (std::size_t i = 0; i < messages.size() && i < pending.size(); ++i) {
        anyPending = anyPending || pending[i];
        const auto& message = messages[i];
        const bool hasContent = !UnicodeText::trimmed(message.text).empty() ||
                                (message.attachments && !message.attachments->empty()) ||
                                (message.files && !message.files->empty());
        if (pending[i] || hasContent) {
            kept.push_back(message);
        }
    }
    for (std::size_t i = messages.size(); i < pending.size(); ++i) {
        anyPending = anyPending || pending[i];
    }
    co_return std::pair{std::move(kept), anyPending};
}

asio::awaitable<void> CommandDispatcher::publishTaskMessages(std::string taskId, std::vector<Message> messages,
                                                             bool hasMore) {
    TaskMessages page;
    page.taskId = std::move(taskId);
    page.agentId = "";
    page.messages = std::move(messages);
    page.hasMore = hasMore;
    page.fetchedAt = ProtocolJSON::timestamp(clock_->now());
    co_await store_->publish(Event::makeTaskMessages(std::move(page)));
}

void CommandDispatcher::startRefreshAfterUploads(const std::string& taskId, ConnectorKind kind,
                                                 std::shared_ptr<MessageReader> reader, std::int64_t limit) {
    spawnTask(strand(), "dispatcher.resend",
              refreshAfterPendingUploads(services_.attachments, weak_from_this(), taskId, kind, std::move(reader),
                                         limit));
}

asio::awaitable<void> CommandDispatcher::refreshAfterPendingUploads(
    std::shared_ptr<MessageAttachmentResolving> attachments, std::weak_ptr<CommandDispatcher> weak,
    std::string taskId, ConnectorKind kind, std::shared_ptr<MessageReader> reader, std::int64_t limit) {
    co_await attachments->uploadPendingAttachments();
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    co_await self->onActor(self->resendConversation(std::move(taskId), kind, std::move(reader), limit));
}

asio::awaitable<void> CommandDispatcher::resendConversation(std::string taskId, ConnectorKind kind,
                                                            std::shared_ptr<MessageReader> reader,
                                                            std::int64_t limit) {
    if (!store_->connectorRegistry().isEnabled(kind)) {
        log().info(logPublic(kindName(kind)), " 已停用，不补发 ", logPublic(taskId), " 的对话");
        co_return;
    }
    MessageReader::Transcript transcript;
    std::exception_ptr error;
    try {
        transcript = co_await reader->transcript(taskId, limit);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        bool privateDetail = false;
        try {
            std::rethrow_exception(error);
        } catch (const ConnectorError& connectorError) {
            privateDetail = connectorError.containsPrivateDetail();
        } catch (...) {
        }
        const std::string text = errorText(error);
        log().error("补发 ", logPublic(taskId), " 的对话失败：", privateDetail ? logPrivate(text) : logPublic(text));
        co_return;
    }
    auto built = co_await messagesFrom(std::move(transcript.entries), taskId);
    co_await publishTaskMessages(taskId, std::move(built.first), transcript.hasMore);
}

// ---------------------------------------------------------------------------------------------
// Files, attachments and working changes

asio::awaitable<ImageFiles> CommandDispatcher::acceptAttachment(
    const Command& command, const std::optional<std::vector<MessageAttachment>>& attachments, ConnectorKind kind) {
    if (!attachments || attachments->empty()) {
        co_return ImageFiles{};
    }
    if (kind == ConnectorKind::hermes || kind == ConnectorKind::pi || kind == ConnectorKind::openclaw ||
        kind == ConnectorKind::dsh) {
        throw DispatchFailure(std::string(ConnectorRefusal::noImages));
    }
    if (!services_.inbox) {
        throw DispatchFailure("本机无法接收图片");
    }
    co_return co_await services_.inbox->receiveAttachments(command.id, *attachments, command.agentId);
}

namespace {

// Opens the checked file without following a final link and confirms that the descriptor is a
// regular file at exactly `path`, below `folder`; a file swapped in after the check fails here.
UniqueFd openCheckedFile(const std::string& path, const std::string& folder) {
    GuardedFile opened = GuardedFile::open(path);
    if (!opened) {
        return {};
    }
    auto named = GuardedFile::descriptorPath(opened.fd.get());
    if (!named || *named != path || !liesBelow(*named, folder)) {
        return {};
    }
    return std::move(opened.fd);
}

} // namespace

asio::awaitable<void> CommandDispatcher::fetchFile(Command::FetchFile payload) {
    const std::string& taskId = payload.taskId;
    auto [reader, kind] = readerForTask(taskId);
    if (!services_.files) {
        throw DispatchFailure("本机无法取回文件", taskId);
    }
    auto record = co_await store_->task(taskId);
    if (!record || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    const std::string folder = taskFolder(*record);
    auto transcript = co_await reader->transcript(taskId, transcriptLimit);
    const std::string notInConversation = "这个文件不在对话里";
    auto entry = std::find_if(transcript.entries.begin(), transcript.entries.end(),
                              [&](const TranscriptEntry& e) { return e.message.id == payload.messageId; });
    if (entry == transcript.entries.end() || entry->message.role != Message::Role::agent) {
        throw DispatchFailure(notInConversation, taskId);
    }
    auto refs = TranscriptFileRefs::resolve(entry->pathCandidates, folder);
    if (std::none_of(refs.begin(), refs.end(), [&](const MessageFileRef& ref) { return ref.path == payload.path; })) {
        throw DispatchFailure(notInConversation, taskId);
    }
    const std::string gone = "这个文件已经不在项目里了";
    auto canonical = TranscriptFileRefs::canonicalFolder(folder);
    std::optional<std::string> location;
    if (canonical) {
        location = TranscriptFileRefs::resolveCandidate(payload.path, *canonical);
    }
    if (!canonical || !location || *location != payload.path) {
        throw DispatchFailure(gone, taskId);
    }
    UniqueFd file = openCheckedFile(*location, *canonical);
    if (!file) {
        throw DispatchFailure(gone, taskId);
    }
    co_await services_.files->fetchFile(*location, std::move(file));
    auto [messages, pending] = co_await messagesFrom(std::move(transcript.entries), taskId);
    co_await publishTaskMessages(taskId, std::move(messages), transcript.hasMore);
    if (pending && services_.attachments) {
        startRefreshAfterUploads(taskId, kind, reader, transcriptLimit);
    }
}

asio::awaitable<std::optional<std::string>> CommandDispatcher::fetchChanges(std::string taskId) {
    const ConnectorKind kind = kindOfTaskId(taskId);
    if (!store_->connectorRegistry().isEnabled(kind)) {
        throw DispatchFailure(kindName(kind) + " 连接器已停用", taskId);
    }
    auto record = co_await store_->task(taskId);
    if (!record || co_await store_->isHidden(taskId)) {
        throw DispatchFailure("本机没有这个任务：" + taskId, taskId);
    }
    if (record->outsideProject.value_or(false)) {
        throw DispatchFailure("这个会话不在项目中，没有可看的改动", taskId);
    }
    if (!services_.changes) {
        throw DispatchFailure("本机无法读取改动", taskId);
    }
    const std::string folder = taskFolder(*record);
    std::optional<ManagedWorktree> managed;
    if (services_.worktrees) {
        managed = co_await services_.worktrees->managedWorktree(folder);
    }
    auto directory = TranscriptFileRefs::canonicalFolder(managed ? managed->path : folder);
    if (!directory) {
        throw DispatchFailure("这个任务的目录已经不在了，或者不能读取", taskId);
    }
    std::exception_ptr error;
    std::optional<std::string> artifactId;
    try {
        artifactId = co_await services_.changes->uploadWorkingChanges(*directory, managed);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        throw DispatchFailure(errorText(error), taskId);
    }
    co_return artifactId;
}

// ---------------------------------------------------------------------------------------------
// Connector restarts, enabling and remote control

asio::awaitable<void> CommandDispatcher::restartConnector(ConnectorRef ref) {
    if (!services_.restarter) {
        throw DispatchFailure("这台电脑不支持重启 Agent");
    }
    auto& registry = store_->connectorRegistry();
    if (ref.kind == ConnectorKind::acp) {
        const auto ids = registry.acpIds();
        if (!ref.id || std::find(ids.begin(), ids.end(), *ref.id) == ids.end()) {
            throw DispatchFailure("本机没有这个 ACP agent：" + ref.id.value_or(""));
        }
    } else {
        const auto kinds = registry.builtInKinds();
        if (std::find(kinds.begin(), kinds.end(), ref.kind) == kinds.end()) {
            throw DispatchFailure("本机没有 " + kindName(ref.kind) + " 连接器");
        }
    }
    if (!restartingConnectors_.insert(ref).second) {
        throw DispatchFailure("这个 Agent 正在启动或停止，稍后再试");
    }
    std::exception_ptr error;
    try {
        co_await services_.restarter->restart(ref);
    } catch (...) {
        error = std::current_exception();
    }
    restartingConnectors_.erase(ref);
    if (!error) {
        co_return;
    }
    // GCC 12 mishandles a throw from inside a catch block of a coroutine; decide there, throw here.
    std::optional<std::string> refusalText;
    try {
        std::rethrow_exception(error);
    } catch (const ConnectorControlRefusal& refusal) {
        refusalText = refusal.what();
    } catch (...) {
    }
    if (refusalText) {
        throw DispatchFailure(*refusalText);
    }
    std::rethrow_exception(error);
}

asio::awaitable<CommandResult> CommandDispatcher::setConnectorEnabled(const Command& command) {
    if (!command.setConnectorEnabled) {
        co_return co_await store_->handleSetConnectorEnabled(command);
    }
    const auto& payload = *command.setConnectorEnabled;
    const ConnectorRef ref(payload.connector,
                           payload.connector == ConnectorKind::acp ? payload.connectorId : std::nullopt);
    auto busy = [&] {
        CommandResult result;
        result.commandId = command.id;
        result.ok = false;
        result.error = "这个 Agent 正在启动或停止，稍后再试";
        result.finishedAt = ProtocolJSON::timestamp(clock_->now());
        return result;
    };
    if (!restartingConnectors_.insert(ref).second) {
        co_return busy();
    }
    std::exception_ptr error;
    std::optional<CommandResult> result;
    try {
        if (services_.restarter && co_await services_.restarter->isControlInProgress(ref)) {
            result = busy();
        } else {
            result = co_await store_->handleSetConnectorEnabled(command);
        }
    } catch (...) {
        error = std::current_exception();
    }
    restartingConnectors_.erase(ref);
    if (error) {
        std::rethrow_exception(error);
    }
    co_return std::move(*result);
}

asio::awaitable<std::optional<std::string>> CommandDispatcher::remoteControlCommand(const Command& command) {
    if (!command.remoteControl) {
        throw DispatchFailure("缺少 remoteControl 载荷");
    }
    auto service = remoteControl_;
    if (!service) {
        throw DispatchFailure("这台电脑不支持远程操作");
    }
    if (command.remoteControl->enabled) {
        auto artifact = co_await service->enableRemoteControl();
        co_return artifact.id;
    }
    co_await service->disableRemoteControl();
    co_return std::nullopt;
}

} // namespace wendro
