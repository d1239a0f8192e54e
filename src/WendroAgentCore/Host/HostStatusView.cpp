#include "WendroAgentCore/Host/HostStatusView.hpp"

#include "WendroAgentCore/Host/AgentHostSupport.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"

#include <utility>
#include <vector>

namespace wendro {

using namespace hosting;

std::string connectorSummaryText(const ConnectorInfo& row) {
    if (!row.enabled) return "已停用";
    if (!row.available) return row.lastError.value_or("本机未检测到");
    const std::string tasks = std::to_string(row.taskCount) + " 个任务";
    if (row.status == ConnectorInfo::Status::ok) return "可用 · " + tasks;
    return row.lastError.value_or("状态异常") + " · " + tasks;
}

HostStatusView::HostStatusView(std::shared_ptr<HostContext> context, std::shared_ptr<const HostRelayLink> relayLink)
    : context_(std::move(context)), relayLink_(std::move(relayLink)) {
    if (context_->store) connectors_.seed(context_->store->connectors().connectorInfos({}));
}

asio::awaitable<void> HostStatusView::refresh() {
    const auto sequence = connectors_.beginRead(changes_);
    if (!context_->store) co_return;
    Snapshot snapshot = context_->store->makeSnapshot();
    std::vector<TaskRecord> phoneStarted = context_->store->phoneStartedTasks();
    ConnectorReadings readings = co_await context_->orchestration->readConnectors();
    // A refresh that began meanwhile publishes instead.
    if (connectors_.storeReadSequence() != sequence) co_return;

    std::vector<ConnectorInfo> infos = snapshot.agents.empty() ? std::vector<ConnectorInfo>{}
                                                               : snapshot.agents.front().connectors;
    connectors_.setConnectors(std::move(infos), std::move(readings.running), std::move(readings.webPorts), changes_);
    connectors_.setManifestProblems(std::move(readings.manifestProblems), changes_);
    connectors_.setPhoneTasks(std::move(phoneStarted), changes_);

    taskCounts_.update(snapshot.tasks, context_->clock.steadyNow(), changes_);
}

std::string HostStatusView::statusText() const {
    const auto& state = relayLink_->state();
    switch (state.value) {
    case RelayConnectionState::Case::incompatible:
        return std::string(versionText(state.incompatibility.value_or(ProtocolIncompatibility::appOutdated)));
    case RelayConnectionState::Case::disconnected: return relayLink_->isPaired() ? "Relay 已断开，稍后重试" : "未配对";
    case RelayConnectionState::Case::connecting: return "正在连接 Relay…";
    case RelayConnectionState::Case::connected: return "已连接 Relay";
    case RelayConnectionState::Case::awaitingClaim: return "等待手机扫码…";
    case RelayConnectionState::Case::replaced: return "另一个 Agent 实例已接管，本实例已停止";
    case RelayConnectionState::Case::revoked: return "未配对";
    }
    return "未配对";
}

std::string HostStatusView::connectorSummary(const ConnectorInfo& row) const {
    std::string text = connectorSummaryText(row);
    if (!row.enabled || !row.available) return text;
    if (auto added = context_->orchestration->connectorSummary(row)) text += " · " + *added;
    return text;
}

void HostStatusView::refreshTerminalCount() {
    setTerminalSessionCount(context_->orchestration->liveTerminalCount().value_or(0));
}

asio::awaitable<void> HostStatusView::endAllTerminals() {
    co_await context_->orchestration->closeAllTerminals();
    refreshTerminalCount();
}

void HostStatusView::historyReported(std::string text, std::int64_t pendingCount) {
    changes_.assign(historyStatus_, std::move(text));
    taskCounts_.setPendingCount(pendingCount, changes_);
}

}  // namespace wendro
