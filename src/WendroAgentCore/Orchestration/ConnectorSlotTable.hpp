#pragma once

// The orchestration's slots: one for each agent of the table that this build has a connector
// for, in the table's order, each with its connector and where its life stands. Built once and
// never resized, so a slot's address lasts as long as the table. Used on the main context.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"
#include "WendroConnectorKit/Runtime/Transition.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace wendro {

class SessionObserver;
class SlotSupervisor;

// One agent's connector and where its life stands.
struct ConnectorSlot {
    AgentSlot agent;
    std::shared_ptr<AgentConnection> connection{};
    bool running = false;
    bool registered = false;
    bool toldActive = false;  // the hub's active flag as last told
    // A gated connector's start in flight; `stopping` is its stop, the end of a per-turn
    // connector's runs, or any transition of the others.
    Transition starting{};
    Transition stopping{};
    std::uint64_t startSerial = 0;  // names the latest start, for a start that gives up
    std::shared_ptr<SessionObserver> observer{};
    std::shared_ptr<SlotSupervisor> supervisor{};  // none: the orchestration alone drives it
    Transition observerChange{};
    bool observerWanted = false;
};

class ConnectorSlotTable {
public:
    // The agents without a factory, and a kind's later rows, get no slot.
    explicit ConnectorSlotTable(const std::vector<AgentSlot>& agents);

    ConnectorSlot* find(ConnectorKind kind);
    const ConnectorSlot* find(ConnectorKind kind) const;
    bool isRunning(ConnectorKind kind) const;
    // The connectors that have been built, in the table's order.
    std::vector<std::shared_ptr<AgentConnection>> connections() const;
    // Every slot, in the order of the agents' shutdownOrder.
    std::vector<ConnectorSlot*> inShutdownOrder();
    // The first built connector that offers `Extension`.
    template <class Extension>
    std::shared_ptr<Extension> extension() const {
        for (const ConnectorSlot& each : slots_)
            if (auto found = std::dynamic_pointer_cast<Extension>(each.connection)) return found;
        return nullptr;
    }

    std::size_t size() const { return slots_.size(); }
    ConnectorSlot& operator[](std::size_t index) { return slots_[index]; }
    auto begin() { return slots_.begin(); }
    auto end() { return slots_.end(); }
    auto begin() const { return slots_.begin(); }
    auto end() const { return slots_.end(); }

private:
    std::vector<ConnectorSlot> slots_;
};

}  // namespace wendro
