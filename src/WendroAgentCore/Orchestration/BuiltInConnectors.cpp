#include "WendroAgentCore/Orchestration/BuiltInConnectors.hpp"

#include "WendroAgentCore/Artifacts/LocalToolAPI.hpp"
#include "WendroAgentCore/Orchestration/ToolAPISlot.hpp"

#include <set>

namespace wendro {

ConnectorSlots builtInConnectorSlots(const std::vector<BuiltInAgent>& agents) {
    ConnectorSlots slots;
    for (const BuiltInAgent& agent : agents)
        if (agent.slot) {
            AgentSlot slot = agent.slot();
            slot.kind = agent.kind;
            slot.displayName = agent.displayName;
            slot.shutdownOrder = agent.shutdownOrder;
            slots.agents.push_back(std::move(slot));
        }
    slots.toolAPI = toolAPIHandler;
    slots.toolAPIErrors = LocalToolAPI::errorResponse;
    return slots;
}

const std::vector<AgentSlot>& builtInAgentSlots() {
    static const std::vector<AgentSlot> slots = builtInConnectorSlots().agents;
    return slots;
}

std::vector<ConnectorDescriptor> connectorDescriptors(const ConnectorSlots& slots, const AgentPresence::Context& where,
                                                      const std::vector<BuiltInAgent>& agents) {
    std::vector<ConnectorDescriptor> descriptors;
    for (const BuiltInAgent& agent : agents) {
        if (!agent.presence) continue;
        ConnectorDescriptor descriptor{agent.kind, agent.displayName, agent.defaultEnabled, agent.reportsWhenUnavailable,
                                       [where, probe = agent.presence] { return probe(where); }};
        descriptor.canAutoApprove = agent.capabilities.autoApprove;
        descriptor.canDeleteTasks = agent.capabilities.deletesDesktopSessions;
        if (!slots.has(agent.kind)) {
            descriptor.probe = [probe = std::move(descriptor.probe)] {
                ConnectorProbe result = probe();
                result.canStartTask = false;
                return result;
            };
        }
        descriptors.push_back(std::move(descriptor));
    }
    return descriptors;
}

std::vector<std::string> presenceWatchedPaths(const AgentPresence::Context& where, const std::vector<BuiltInAgent>& agents) {
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const BuiltInAgent& agent : agents)
        if (agent.watched)
            for (auto& path : agent.watched(where))
                if (seen.insert(path).second) paths.push_back(std::move(path));
    return paths;
}

}  // namespace wendro
