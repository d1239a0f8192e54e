#pragma once

// The connector controls under way (a start, stop or restart asked by the daemon), one per
// connector at a time. The set is an observable property of the host, announced through its
// registrar under its own name.

#include <set>

#include "WendroAgentCore/Host/ObservationRegistrar.hpp"
#include "WendroProtocol/AgentInfo.hpp"

namespace wendro {

class HostConnectorControls {
public:
    const std::set<ConnectorRef>& inProgress() const { return inProgress_; }
    // False when a control of the connector is under way already.
    bool begin(const ConnectorRef& ref, ObservationRegistrar& registrar) {
        bool inserted = false;
        registrar.withMutation("connectorControlsInProgress", [&] { inserted = inProgress_.insert(ref).second; });
        return inserted;
    }
    void end(const ConnectorRef& ref, ObservationRegistrar& registrar) {
        registrar.withMutation("connectorControlsInProgress", [&] { inProgress_.erase(ref); });
    }

private:
    std::set<ConnectorRef> inProgress_;
};

}  // namespace wendro
