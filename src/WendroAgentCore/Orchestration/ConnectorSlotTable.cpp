#include "WendroAgentCore/Orchestration/ConnectorSlotTable.hpp"

#include <algorithm>

namespace wendro {

ConnectorSlotTable::ConnectorSlotTable(const std::vector<AgentSlot>& agents) {
    for (const AgentSlot& agent : agents)
        if (agent.make && !find(agent.kind)) slots_.push_back(ConnectorSlot{.agent = agent});
}

ConnectorSlot* ConnectorSlotTable::find(ConnectorKind kind) {
    for (ConnectorSlot& each : slots_)
        if (each.agent.kind == kind) return &each;
    return nullptr;
}

const ConnectorSlot* ConnectorSlotTable::find(ConnectorKind kind) const {
    for (const ConnectorSlot& each : slots_)
        if (each.agent.kind == kind) return &each;
    return nullptr;
}

bool ConnectorSlotTable::isRunning(ConnectorKind kind) const {
    const ConnectorSlot* found = find(kind);
    return found && found->running;
}

std::vector<ConnectorSlot*> ConnectorSlotTable::inShutdownOrder() {
    std::vector<ConnectorSlot*> slots;
    for (ConnectorSlot& each : slots_) slots.push_back(&each);
    std::stable_sort(slots.begin(), slots.end(), [](const ConnectorSlot* a, const ConnectorSlot* b) {
        return a->agent.shutdownOrder < b->agent.shutdownOrder;
    });
    return slots;
}

std::vector<std::shared_ptr<AgentConnection>> ConnectorSlotTable::connections() const {
    std::vector<std::shared_ptr<AgentConnection>> built;
    for (const ConnectorSlot& each : slots_)
        if (each.connection) built.push_back(each.connection);
    return built;
}

}  // namespace wendro
