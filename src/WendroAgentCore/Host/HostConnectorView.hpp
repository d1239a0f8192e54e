#pragma once

// What the host last read of its connectors and of the phone's tasks: the connector rows, the ACP
// agents that run, whether an available row is in error, the DeepSeek Harness web port, the ACP
// manifests' problems and the tasks started from the phone, with the number of the latest read.
// Each value is an observable property of the host, announced through its registrar under its
// own name.

#include "WendroAgentCore/Host/ObservationRegistrar.hpp"
#include "WendroConnectors/Acp/AcpDiscovery.hpp"
#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <cstdint>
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
    const std::set<ConnectorRef>& runningAcpConnectors() const { return runningAcpConnectors_; }
    const std::optional<int>& dshWebPort() const { return dshWebPort_; }
    const std::vector<AcpManifestProblem>& acpProblems() const { return acpProblems_; }

    // The rows before the first read; announces nothing.
    void seed(std::vector<ConnectorInfo> infos) { connectorInfos_ = std::move(infos); }
    // Numbers a new read and returns its number: a read that finds a newer one begun publishes nothing.
    std::uint64_t beginRead(ObservationRegistrar& registrar);
    // The read's rows, with the ACP agents that run and the web port, in this order.
    void setConnectors(std::vector<ConnectorInfo> infos, const std::set<std::string>& runningAcpIds,
                       std::optional<int> dshWebPort, ObservationRegistrar& registrar);
    void setAcpProblems(std::vector<AcpManifestProblem> problems, ObservationRegistrar& registrar);
    void setPhoneTasks(std::vector<TaskRecord> tasks, ObservationRegistrar& registrar);

private:
    std::vector<ConnectorInfo> connectorInfos_;
    std::vector<TaskRecord> phoneTasks_;
    bool hasConnectorError_ = false;
    std::uint64_t storeReadSequence_ = 0;
    std::set<ConnectorRef> runningAcpConnectors_;
    std::optional<int> dshWebPort_;
    std::vector<AcpManifestProblem> acpProblems_;
};

}  // namespace wendro
