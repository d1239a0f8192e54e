#include "WendroAgentCore/Host/HostConnectorView.hpp"

#include <algorithm>
#include <utility>

namespace wendro {

std::uint64_t HostConnectorView::beginRead(ObservationRegistrar& registrar) {
    registrar.withMutation("storeReadSequence", [&] { ++storeReadSequence_; });
    return storeReadSequence_;
}

void HostConnectorView::setConnectors(std::vector<ConnectorInfo> infos, std::set<ConnectorRef> running,
                                      std::map<ConnectorKind, int> webPorts, ObservationRegistrar& registrar) {
    const bool error = std::any_of(infos.begin(), infos.end(), [](const ConnectorInfo& row) {
        return row.enabled && row.available && row.status == ConnectorInfo::Status::error;
    });
    registrar.assign("connectorInfos", connectorInfos_, std::move(infos));
    registrar.assign("runningConnectorRefs", runningConnectorRefs_, std::move(running));
    registrar.assign("hasConnectorError", hasConnectorError_, error);
    registrar.assign("webPorts", webPorts_, std::move(webPorts));
}

void HostConnectorView::setManifestProblems(std::vector<AgentManifestProblem> problems, ObservationRegistrar& registrar) {
    registrar.assign("manifestProblems", manifestProblems_, std::move(problems));
}

void HostConnectorView::setPhoneTasks(std::vector<TaskRecord> tasks, ObservationRegistrar& registrar) {
    registrar.assign("phoneTasks", phoneTasks_, std::move(tasks));
}

}  // namespace wendro
