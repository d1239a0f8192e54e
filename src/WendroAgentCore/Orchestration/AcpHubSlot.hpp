#pragma once

// The ACP slot: the hub of every discovered ACP agent, with its discovery (at start-up and after
// each change of the manifest folder), the manifest watcher and the reverse socket.

#include "WendroAgentCore/Orchestration/AgentSlot.hpp"
#include "WendroConnectors/Acp/AcpDiscovery.hpp"

#include <set>
#include <string>
#include <vector>

namespace wendro {

// The ACP hub with its discovery, manifest watcher and reverse socket.
class AcpHubControl {
public:
    virtual ~AcpHubControl() = default;
    // The host's active flag; the change to false ends every agent process.
    virtual asio::awaitable<void> setActive(bool active) = 0;
    virtual asio::awaitable<std::set<std::string>> runningAgentIds() = 0;
    virtual asio::awaitable<void> refreshSessionLists() = 0;
    // The manifests the last applied discovery rejected.
    virtual const std::vector<AcpManifestProblem>& manifestProblems() const = 0;
    // Discovery again, for agent programs installed or removed since the last one; the hub
    // changes only when the result differs. Returns at once.
    virtual void recheckPrograms() = 0;
    // Discovery again, as recheckPrograms; returns once its result (and that of a discovery
    // asked for meanwhile) has been applied.
    virtual asio::awaitable<void> discover() = 0;
};

AgentSlot acpHubSlot();

}  // namespace wendro
