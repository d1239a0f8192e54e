#pragma once

// What the host last read of its connectors and of the phone's tasks: the connector rows, the
// connectors that run under a row of their kind, whether an available row is in error, the ports
// of the local web hosts connectors are linked to, the agent manifests' problems and the tasks
// started from the phone, with the number of the latest read.
// Each change is told through the signal of the service that keeps them.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/AgentContract/AgentManifestProblem.hpp"
#include "WendroAgentCore/Host/ChangeSignal.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class HostConnectorView {
public:
    const std::vector<ConnectorInfo>& connectorInfos() const { return connectorInfos_; }
    const std::vector<TaskRecord>& phoneTasks() const { return phoneTasks_; }
    bool hasConnectorError() const { return hasConnectorError_; }
    std::uint64_t storeReadSequence() const { return storeReadSequence_; }
    const std::set<ConnectorRef>& runningConnectorRefs() const { return runningConnectorRefs_; }
    const std::map<ConnectorKind, int>& webPorts() const { return webPorts_; }
    const std::vector<AgentManifestProblem>& manifestProblems() const { return manifestProblems_; }

    // The rows before the first read; announces nothing.
    void seed(std::vector<ConnectorInfo> infos) { connectorInfos_ = std::move(infos); }
    // Numbers a new read and returns its number: a read that finds a newer one begun publishes nothing.
    std::uint64_t beginRead(ChangeSignal& changes);
    // The read's rows, with the connectors that run under them and the web ports, in this order.
    void setConnectors(std::vector<ConnectorInfo> infos, std::set<ConnectorRef> running, std::map<ConnectorKind, int> webPorts,
                       ChangeSignal& changes);
    void setManifestProblems(std::vector<AgentManifestProblem> problems, ChangeSignal& changes);
    void setPhoneTasks(std::vector<TaskRecord> tasks, ChangeSignal& changes);

private:
    std::vector<ConnectorInfo> connectorInfos_;
    std::vector<TaskRecord> phoneTasks_;
    bool hasConnectorError_ = false;
    std::uint64_t storeReadSequence_ = 0;
    std::set<ConnectorRef> runningConnectorRefs_;
    std::map<ConnectorKind, int> webPorts_;
    std::vector<AgentManifestProblem> manifestProblems_;
};

}  // namespace wendro
