#pragma once

// An agent's own supervision of its gated slot, for an agent whose connector the host can build
// on more than one kind of process and whose choice changes while the daemon runs. The
// supervisor builds the connector at each start and decides the starts the reconciliation asks
// for; the orchestration keeps the slot's life (the gate, the transitions, registration) and
// offers it through SupervisedSlot. Both live on the main context, in the orchestration that
// holds the slot, which outlives them.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"
#include "WendroConnectorKit/Runtime/Transition.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

// The slot as its supervisor drives it.
class SupervisedSlot {
public:
    virtual ~SupervisedSlot() = default;
    virtual bool stopped() const = 0;  // the daemon shuts down
    virtual bool enabled() const = 0;  // the connector gate says it may work
    virtual bool running() const = 0;
    virtual std::shared_ptr<AgentConnection> connection() const = 0;
    virtual Transition starting() const = 0;
    // Starts it unless it runs; a connector is built by the supervisor's make when there is none.
    virtual void start() = 0;
    // A stop and then a start, chained; the kept connector launches anew.
    virtual void restart() = 0;
    // After the start in flight: off the dispatcher, stopped and dropped, so the next start builds anew.
    virtual asio::awaitable<void> drop() = 0;
};

class SlotSupervisor {
public:
    virtual ~SlotSupervisor() = default;
    // The connector for a start; none when it cannot be built.
    virtual std::shared_ptr<AgentConnection> make(const ConnectorParts& parts, ConnectorContext context) = 0;
    // The reconciliation asks for the slot to run (the gate and the switch are on).
    virtual void startWanted() = 0;
    // The sharing refresh's step; `hasWork` says whether the refresh needs to run for it.
    virtual asio::awaitable<void> refresh() = 0;
    virtual bool hasWork() const = 0;
    // The agent home the settings name moved.
    virtual void homeChanged() = 0;
    // What the slot's status row adds to its summary; none: nothing to add.
    virtual std::optional<std::string> summary(const ConnectorInfo& row) const = 0;
};

// The slot extension that says a slot is supervised.
struct SlotSupervision final : SlotExtension {
    std::function<std::shared_ptr<SlotSupervisor>(SupervisedSlot& slot, const ConnectorParts& parts)> make{};
};

// The agent's own history of sessions, polled by an observer of the host from start-up to
// shutdown whatever its connector does; its status is the host's history status. A slot extension.
struct AgentHistory final : SlotExtension {
    std::function<SessionSourceProvider(const ConnectorParts& parts)> history{};
    // The agent's own log area, where the observer logs its failed polls.
    std::string logArea{};
};

}  // namespace wendro
