#include "WendroConnectorKit/Dispatch/CommandDispatcher.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Dispatch/CommandDispatcherSupport.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace wendro {

using namespace dispatching;

namespace {

asio::awaitable<ConnectorOutcome> answerOperation(std::shared_ptr<TaskConnector> connector, Command::Approve payload) {
    co_return co_await connector->answerApprovalWithAnswers(payload.taskId, payload.requestId, payload.decision,
                                                            payload.answers);
}

asio::awaitable<ConnectorOutcome> interruptOperation(std::shared_ptr<TaskConnector> connector, std::string taskId) {
    co_return co_await connector->interrupt(std::move(taskId));
}

}  // namespace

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
    auto dispatcher = std::make_shared<CommandDispatcher>(executor, std::move(store), std::move(services), std::move(options));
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
    : Actor(executor), store_(std::move(store)), clock_(options.clock), capabilities_(std::move(options.capabilities)),
      services_(std::move(services)), directoryProbe_(std::move(options.directoryProbe)),
      systemPermissionInspector_(std::move(options.systemPermissionInspector)),
      systemPermissionInspectionTimeout_(options.systemPermissionInspectionTimeout) {
    if (!store_) throw std::invalid_argument("the command dispatcher needs a store");
    if (!clock_) throw std::invalid_argument("the command dispatcher needs a clock");
}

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

}  // namespace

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

asio::awaitable<CommandResult> CommandDispatcher::dispatchOnActor(std::shared_ptr<CommandDispatcher> self, Command command) {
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
    spawnTask(self->strand(), "dispatcher.command", runCommand(self, *self->clock_, std::move(command), pending));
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

asio::awaitable<void> CommandDispatcher::runCommand(std::weak_ptr<CommandDispatcher> weak, Clock& clock, Command command,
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
            result.finishedAt = ProtocolJSON::timestamp(clock.now());
        }
        co_await self->finishEntry(command.id);
    } else {
        result.commandId = command.id;
        result.ok = false;
        result.error = "分发器已经停止";
        result.finishedAt = ProtocolJSON::timestamp(clock.now());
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
    // The payloads that name a task are the ones with a task id.
    return std::visit(
        [](const auto& payload) -> std::optional<std::string> {
            if constexpr (requires { payload.taskId; }) {
                return payload.taskId;
            } else {
                return std::nullopt;
            }
        },
        command.content);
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

asio::awaitable<void> runInspector(CommandDispatcher::SystemPermissionInspector inspector, std::shared_ptr<NoticeBox> box) {
    std::optional<SystemPermissionNotice> notice = co_await inspector();
    box->send(std::move(notice));
}

Clock::Duration secondsToDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = std::isnan(seconds) || seconds < 0 ? 0 : 3600.0 * 24 * 365;
    }
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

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
    co_return co_await std::visit([&](const auto& payload) { return answer(command, payload); }, command.content);
}

// A restart's failure names no task and is not diagnosed.
asio::awaitable<CommandResult> CommandDispatcher::answer(const Command& command, const Command::RestartConnector& payload) {
    std::exception_ptr error;
    try {
        ConnectorRef ref(payload.connector, payload.connector == ConnectorKind::acp ? payload.connectorId : std::nullopt);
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

asio::awaitable<CommandResult> CommandDispatcher::settle(const Command& command, asio::awaitable<PerformResult> performing) {
    const std::uint64_t generation = systemPermissionGeneration_;
    std::exception_ptr error;
    try {
        PerformResult performed = co_await std::move(performing);
        if (performed.taskId && !performed.noTurnMark) {
            co_await store_->markWendroTurn(*performed.taskId, performed.turnEndsBefore);
        }
        co_return okResult(command, performed.taskId, std::move(performed.artifactId));
    } catch (...) {
        error = std::current_exception();
    }
    co_return co_await failureResult(command, error, generation);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command& command,
                                                                             const Command::StartTask&) {
    return startTask(command);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command& command, const Command::FollowUp&) {
    return followUp(command);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&, const Command::Approve& payload) {
    co_await refuseAnotherTasksRequest(payload);
    TaskOperation operation = [payload](std::shared_ptr<TaskConnector> connector) {
        return answerOperation(std::move(connector), payload);
    };
    auto guarded = co_await runOnTaskConnector(payload.taskId, std::move(operation));
    co_return PerformResult{guarded.taskId, 0, true};
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::Interrupt& payload) {
    const std::string taskId = payload.taskId;
    TaskOperation operation = [taskId](std::shared_ptr<TaskConnector> connector) {
        return interruptOperation(std::move(connector), taskId);
    };
    auto guarded = co_await runOnTaskConnector(taskId, std::move(operation));
    co_return PerformResult{guarded.taskId, 0, true};
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::FetchMessages& payload) {
    co_await fetchMessages(payload.taskId, payload.limit);
    co_return PerformResult{payload.taskId, 0, true};
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::FetchFile& payload) {
    co_await fetchFile(payload);
    co_return PerformResult{payload.taskId, 0, true};
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::FetchChanges& payload) {
    auto artifactId = co_await fetchChanges(payload.taskId);
    co_return PerformResult{payload.taskId, 0, true, std::move(artifactId)};
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::MergeWorktree& payload) {
    return mergeWorktree(payload.taskId);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::DeleteTask& payload) {
    return deleteTask(payload.taskId);
}

asio::awaitable<CommandDispatcher::PerformResult> CommandDispatcher::perform(const Command&,
                                                                             const Command::RemoveProject& payload) {
    co_await store_->removeProject(payload.projectPath);
    co_return PerformResult{std::nullopt, 0, true};
}

// Request ids are the agents' own: a phone may name one that another task shows (a notification
// tapped late), and that task's connector could only say it knows no such request.
asio::awaitable<void> CommandDispatcher::refuseAnotherTasksRequest(Command::Approve payload) {
    auto holder = co_await store_->taskAwaiting(payload.requestId);
    if (!holder || holder->id == payload.taskId) co_return;
    auto own = co_await store_->task(payload.taskId);
    if (own && own->pendingRequest && own->pendingRequest->id == payload.requestId) co_return;
    throw DispatchFailure(ConnectorRefusal::anotherTasksRequest(payload.requestId, payload.taskId), payload.taskId);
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

    const bool startOrFollowUp = command.kind() == Command::Kind::startTask || command.kind() == Command::Kind::followUp;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool cancelled = isCancelled(error) || cancellation.cancelled() != asio::cancellation_type::none;
    if (startOrFollowUp && !diagnosis && !rejected && !cancelled && directoryProbe_ && targetOwnsAgentProcess(command)) {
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

const AgentCapabilities& CommandDispatcher::capabilitiesOf(ConnectorKind kind) const {
    static const AgentCapabilities none{};
    auto found = capabilities_.find(kind);
    return found == capabilities_.end() ? none : found->second;
}

bool CommandDispatcher::targetOwnsAgentProcess(const Command& command) const {
    std::optional<ConnectorKind> kind;
    if (const auto* start = command.payload<Command::StartTask>()) {
        kind = connectorKind(start->source);
    } else if (const auto* followUp = command.payload<Command::FollowUp>()) {
        kind = connectorKindOfTaskId(followUp->taskId);
    }
    if (!kind) {
        return false;
    }
    auto found = connectors_.find(*kind);
    return found != connectors_.end() && found->second->ownsAgentProcess();
}

bool CommandDispatcher::isMerging(const std::string& taskId, const std::string& folder) const {
    return merging_.contains(taskId) || blockedByMerge(folder);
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
    if (const auto* start = command.payload<Command::StartTask>()) {
        if (start->newProject) {
            co_return std::nullopt;
        }
        const std::string folder(UnicodeText::trimmed(start->projectPath));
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
    if (const auto* followUp = command.payload<Command::FollowUp>()) {
        auto record = co_await store_->task(followUp->taskId);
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

}  // namespace wendro
