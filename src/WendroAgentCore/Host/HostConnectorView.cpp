#include "WendroAgentCore/Host/HostConnectorView.hpp"

#include <algorithm>
#include <utility>

namespace wendro {

std::uint64_t HostConnectorView::beginRead(ChangeSignal& changes) {
    ++storeReadSequence_;
    changes.notify();
    return storeReadSequence_;
}

void HostConnectorView::setConnectors(std::vector<ConnectorInfo> infos, std::set<ConnectorRef> running,
                                      std::map<ConnectorKind, int> webPorts, ChangeSignal& changes) {
    const bool error = std::any_of(infos.begin(), infos.end(), [](const ConnectorInfo& row) {
        return row.enabled && row.available && row.status == ConnectorInfo::Status::error;
    });
    changes.assign(connectorInfos_, std::move(infos));
    changes.assign(runningConnectorRefs_, std::move(running));
    changes.assign(hasConnectorError_, error);
    changes.assign(webPorts_, std::move(webPorts));
}

void HostConnectorView::setManifestProblems(std::vector<AgentManifestProblem> problems, ChangeSignal& changes) {
    changes.assign(manifestProblems_, std::move(problems));
}

void HostConnectorView::setPhoneTasks(std::vector<TaskRecord> tasks, ChangeSignal& changes) {
    changes.assign(phoneTasks_, std::move(tasks));
}

}  // namespace wendro
