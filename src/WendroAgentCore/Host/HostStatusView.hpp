#pragma once

// What the daemon's status shows of the host: the connector rows and the phone's tasks as the
// last refresh read them, the task counts, the phone's terminals, the state of the observer of
// an agent's own history, and the lines that sum them up. Main context only.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"
#include "WendroAgentCore/Host/HostConnectorView.hpp"
#include "WendroAgentCore/Host/HostRelayLink.hpp"
#include "WendroAgentCore/Host/HostTaskCounts.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace wendro {

struct HostContext;

// The status output's one line for a connector row.
std::string connectorSummaryText(const ConnectorInfo& row);

class HostStatusView {
public:
    // Starts with the store's rows, before the first refresh.
    HostStatusView(std::shared_ptr<HostContext> context, std::shared_ptr<const HostRelayLink> relayLink);

    // Reads the store and the connectors again; a refresh that began meanwhile publishes instead.
    asio::awaitable<void> refresh();
    const HostConnectorView& connectors() const { return connectors_; }
    const HostTaskCounts& tasks() const { return taskCounts_; }

    std::string statusText() const;
    // connectorSummaryText of the row, and what the orchestration adds for an enabled, available
    // row (how the program behind it is doing).
    std::string connectorSummary(const ConnectorInfo& row) const;

    std::int64_t terminalSessionCount() const { return terminalSessionCount_; }
    void setTerminalSessionCount(std::int64_t count) { changes_.assign(terminalSessionCount_, count); }
    void refreshTerminalCount();
    asio::awaitable<void> endAllTerminals();

    // The status line of the observer of an agent's own history (Codex's).
    const std::string& historyStatus() const { return historyStatus_; }
    // A status report of that observer: its text and the store's waiting tasks.
    void historyReported(std::string text, std::int64_t pendingCount);

    ChangeSignal& changes() { return changes_; }

private:
    std::shared_ptr<HostContext> context_;
    std::shared_ptr<const HostRelayLink> relayLink_;
    HostConnectorView connectors_;
    HostTaskCounts taskCounts_;
    std::int64_t terminalSessionCount_ = 0;
    std::string historyStatus_ = "尚未读取 Codex";
    ChangeSignal changes_;
};

}  // namespace wendro
