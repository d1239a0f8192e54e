// The task store's connector switches and diagnoses, and the inspections of failed tasks.

#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"
#include "WendroConnectorKit/TaskStore/StoreText.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreParts.hpp"
#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"

#include <algorithm>
#include <utility>

namespace wendro {

using namespace storing;

// --- connector enablement and diagnoses -------------------------------------------------

bool TaskStore::isSourceEnabled(TaskSource source) const {
    if (!connectors_) return true;
    auto kind = fromRawValue<ConnectorKind>(rawValue(source));
    return !kind || connectors_->isEnabled(*kind);
}

bool TaskStore::isConnectorEnabled(const TaskRecord& task) const {
    if (task.source != TaskSource::acp) return isSourceEnabled(task.source);
    if (!connectors_) return true;
    return connectors_->isAcpEnabled(task.connectorId.value_or(""));
}

std::vector<Event> TaskStore::applyConnectorEnabled(ConnectorKind kind, bool enabled) {
    std::vector<Event> events;
    const bool changed = connectors_ && connectors_->setEnabled(kind, enabled);
    auto source = fromRawValue<TaskSource>(rawValue(kind));
    if (changed && !enabled && source) {
        const std::string prefix = std::string(rawValue(kind)) + ":";
        parts_->owners.forgetWithPrefix(prefix);
        for (auto& e : mergeSnapshot(*source, {}, {}, {}))
            if (e.kind() != Event::Kind::snapshot) events.push_back(std::move(e));
    }
    events.push_back(Event::makeSnapshot(makeSnapshot()));
    return events;
}

std::vector<Event> TaskStore::setConnector(ConnectorKind kind, bool enabled) {
    auto events = applyConnectorEnabled(kind, enabled);
    publishAll(events);
    return events;
}

std::vector<Event> TaskStore::applyAcpAgentEnabled(const std::string& agentId, bool enabled) {
    std::vector<Event> events;
    const bool changed = connectors_ && connectors_->setAcpEnabled(agentId, enabled);
    if (changed && !enabled) {
        syncedAcpConnectors_.erase(agentId);
        const std::string prefix = "acp:" + agentId + ":";
        std::vector<std::string> ids;
        for (const auto& [id, task] : parts_->tasks.records())
            if (hasPrefix(id, prefix)) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        for (const auto& id : ids) {
            parts_->tasks.erase(id);
            forgetTaskState(id);
            events.push_back(Event::makeTaskRemoved(id));
        }
    }
    events.push_back(Event::makeSnapshot(makeSnapshot()));
    return events;
}

std::vector<Event> TaskStore::setAcpAgent(const std::string& agentId, bool enabled) {
    auto events = applyAcpAgentEnabled(agentId, enabled);
    publishAll(events);
    return events;
}

TaskStore::SetConnectorEnabledOutcome TaskStore::handleSetConnectorEnabled(const Command& command) {
    SetConnectorEnabledOutcome outcome;
    outcome.result.commandId = command.id;
    outcome.result.finishedAt = nowText();
    auto refuse = [&](std::string text) {
        outcome.result.ok = false;
        outcome.result.error = std::move(text);
        return outcome;
    };
    if (command.agentId != identity_.agentId) return refuse("命令的目标电脑不是本机");
    const auto* enabling = command.payload<Command::SetConnectorEnabled>();
    if (!enabling) return refuse("这个版本的 Agent 还不支持 " + std::string(rawValue(command.kind())));
    const auto& payload = *enabling;
    if (payload.connector == ConnectorKind::acp) {
        std::vector<std::string> ids = connectors_ ? connectors_->acpIds() : std::vector<std::string>{};
        if (!payload.connectorId || std::find(ids.begin(), ids.end(), *payload.connectorId) == ids.end())
            return refuse("本机没有这个 ACP agent：" + payload.connectorId.value_or(""));
        outcome.events = applyAcpAgentEnabled(*payload.connectorId, payload.enabled);
    } else {
        std::vector<ConnectorKind> kinds = connectors_ ? connectors_->builtInKinds() : std::vector<ConnectorKind>{};
        if (std::find(kinds.begin(), kinds.end(), payload.connector) == kinds.end())
            return refuse("本机没有 " + std::string(rawValue(payload.connector)) + " 连接器");
        outcome.events = applyConnectorEnabled(payload.connector, payload.enabled);
    }
    if (parts_->heldSwitches.holds()) parts_->heldSwitches.keep(outcome.events);
    else publishAll(outcome.events);
    outcome.result.ok = true;
    return outcome;
}

void TaskStore::holdSwitchesUntilSaved() { parts_->heldSwitches.holdUntilSaved(); }

void TaskStore::publishHeldSwitches() {
    auto held = parts_->heldSwitches.take();
    if (held.empty()) return;
    // The snapshots built at the switch may be older than what the phone has seen since.
    std::erase_if(held, [](const Event& event) { return event.kind() == Event::Kind::snapshot; });
    publishAll(held);
    publishSnapshot();
}

void TaskStore::setConnectorDiagnosis(const TaskRecord& task) {
    if (task.status == TaskStatus::failed) {
        if (task.diagnosis) connectorDiagnoses_[task.id] = *task.diagnosis;
        return;
    }
    connectorDiagnoses_.erase(task.id);
}

void TaskStore::clearDiagnostics(std::string_view taskIdView) {
    std::string taskId(taskIdView);
    parts_->inspections.forget(taskId);
    connectorDiagnoses_.erase(taskId);
}

// --- system-permission notices and inspections ------------------------------------------

void TaskStore::setSystemPermissionInspector(SystemPermissionInspector inspector) {
    parts_->inspections.setSystemPermissionInspector(std::move(inspector));
    publishAll(reconcileSystemPermissions());
}

std::vector<Event> TaskStore::reconcileSystemPermissions() {
    const auto ids = parts_->inspections.resetSystemPermissions();
    std::vector<Event> events;
    for (const auto& id : ids) append(events, refreshTask(id));
    return events;
}

void TaskStore::startSystemPermissionInspection(const std::string& taskId) {
    if (!parts_->inspections.systemPermissionInspector()) return;
    const auto id = parts_->inspections.nextId();
    auto handle = spawnTask(
        executor_, "taskstore.system-permission",
        runSystemPermissionInspection(weak_from_this(), parts_->inspections.systemPermissionInspector(),
                                      parts_->inspections.systemPermissionInspectionTimeout(), &clock_, taskId, id));
    parts_->inspections.startSystemPermission(taskId, id, std::move(handle));
}

asio::awaitable<void> TaskStore::runSystemPermissionInspection(std::weak_ptr<TaskStore> weak,
                                                               SystemPermissionInspector inspector,
                                                               std::chrono::duration<double> limit, Clock* clock,
                                                               std::string taskId, std::uint64_t id) {
    std::optional<SystemPermissionNotice> answer;
    try {
        auto timed = co_await withTimeout(inspector(), std::chrono::duration_cast<Clock::Duration>(limit), *clock);
        if (timed) answer = std::move(*timed);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
    } catch (const std::exception&) {
        // An inspector that fails has found nothing.
    }
    if (auto store = weak.lock()) store->finishSystemPermissionInspection(std::move(answer), taskId, id);
}

void TaskStore::finishSystemPermissionInspection(std::optional<SystemPermissionNotice> notice, const std::string& taskId,
                                                 std::uint64_t inspectionId) {
    if (!parts_->inspections.finishSystemPermission(taskId, inspectionId) || !notice) return;
    const TaskRecord* task = parts_->tasks.find(taskId);
    if (!task || task->status != TaskStatus::failed || !isConnectorEnabled(*task)) return;
    parts_->inspections.setSystemPermission(taskId, *notice);
    auto events = refreshTask(taskId);
    if (auto n = systemPermissionNotification(*notice, taskId)) events.push_back(Event::makeNotify(std::move(*n)));
    publishAll(events);
}

void TaskStore::startDirectoryInspection(const std::string& taskId, const std::string& folder) {
    if (!parts_->inspections.directoryProbe()) return;
    const auto id = parts_->inspections.nextId();
    auto handle = spawnTask(executor_, "taskstore.directory-inspection",
                            runDirectoryInspection(weak_from_this(), parts_->inspections.directoryProbe(), folder, taskId, id));
    parts_->inspections.startDirectory(taskId, id, std::move(handle));
}

asio::awaitable<void> TaskStore::runDirectoryInspection(std::weak_ptr<TaskStore> weak, DirectoryDiagnoser probe,
                                                        std::string folder, std::string taskId, std::uint64_t id) {
    std::optional<FailureDiagnosis> diagnosis;
    try {
        diagnosis = co_await probe(folder);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return;
    } catch (const std::exception&) {
    }
    if (auto store = weak.lock()) store->finishDirectoryInspection(std::move(diagnosis), taskId, id);
}

void TaskStore::finishDirectoryInspection(std::optional<FailureDiagnosis> diagnosis, const std::string& taskId,
                                          std::uint64_t inspectionId) {
    if (!parts_->inspections.finishDirectory(taskId, inspectionId) || !diagnosis) return;
    const TaskRecord* task = parts_->tasks.find(taskId);
    if (!task || task->status != TaskStatus::failed) return;
    if (connectorDiagnoses_.count(taskId) || !isConnectorEnabled(*task)) return;
    parts_->inspections.setDirectoryDiagnosis(taskId, *diagnosis);
    publishAll(refreshTask(taskId));
}

std::optional<Notify> TaskStore::systemPermissionNotification(const SystemPermissionNotice& notice, const std::string& taskId) {
    if (!parts_->inspections.admitNotification(notice.id, clock_.now(), systemPermissionNotificationWindow,
                                               systemPermissionNotificationLimit))
        return std::nullopt;
    std::string body = "任务失败后检测到系统授权弹窗，请到电脑屏幕上查看并处理。";
    if (notice.screenshot) body += " 可在 App 中查看截图。";
    Notify n = Notify::taskFailed(taskId, "电脑需要系统授权", std::move(body));
    n.requestId = notice.id;
    return n;
}

void TaskStore::reportSystemPermission(const SystemPermissionNotice& notice, std::optional<std::string> taskId,
                                       std::string_view agentId) {
    if (agentId.empty() || agentId != identity_.agentId) return;
    if (auto n = systemPermissionNotification(notice, taskId.value_or(""))) publishAll({Event::makeNotify(std::move(*n))});
}

}  // namespace wendro
