#include "WendroAgentCore/Host/HostConnectorView.hpp"

#include <algorithm>
#include <utility>

namespace wendro {

std::uint64_t HostConnectorView::beginRead(ObservationRegistrar& registrar) {
    registrar.withMutation("storeReadSequence", [&] { ++storeReadSequence_; });
    return storeReadSequence_;
}

void HostConnectorView::setConnectors(std::vector<ConnectorInfo> infos, const std::set<std::string>& runningAcpIds,
                                      std::optional<int> dshWebPort, ObservationRegistrar& registrar) {
    const bool error = std::any_of(infos.begin(), infos.end(), [](const ConnectorInfo& row) {
        return row.enabled && row.available && row.status == ConnectorInfo::Status::error;
    });
    registrar.assign("connectorInfos", connectorInfos_, std::move(infos));
    std::set<ConnectorRef> running;
    for (const auto& id : runningAcpIds) running.insert(ConnectorRef::acp(id));
    registrar.assign("runningAcpConnectors", runningAcpConnectors_, std::move(running));
    registrar.assign("hasConnectorError", hasConnectorError_, error);
    registrar.assign("dshWebPort", dshWebPort_, dshWebPort);
}

void HostConnectorView::setAcpProblems(std::vector<AcpManifestProblem> problems, ObservationRegistrar& registrar) {
    registrar.assign("acpProblems", acpProblems_, std::move(problems));
}

void HostConnectorView::setPhoneTasks(std::vector<TaskRecord> tasks, ObservationRegistrar& registrar) {
    registrar.assign("phoneTasks", phoneTasks_, std::move(tasks));
}

}  // namespace wendro
