#pragma once

// Where one agent's connector plugs into the host's orchestration. A slot holds the factory that
// builds the connector from the parts the host offers and says which life it leads; the
// orchestration decides when to build, register, start and stop it. What only some agents' slots
// carry is an extension the orchestration asks for by type.
//
// Every interface here is used on the main context; a connector hops to its own executor inside
// its operations. Operations never throw unless they say so.

#include "WendroProtocol/AgentInfo.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

struct ConnectorParts;
class MessageReader;
class SessionSnapshotSource;
class TaskConnector;

// A connector's report of its health; reaches the host weakly.
using ConnectorHealthCallback = std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;
// An agent's sessions on the computer as an observer reads them at each poll (SessionObserver's
// provider).
using SessionSourceProvider = std::function<std::shared_ptr<SessionSnapshotSource>()>;

// One agent's connector as the orchestration drives it.
class AgentConnection {
public:
    virtual ~AgentConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    // A reader that comes with the connector rather than with the slot; registered with it.
    virtual std::shared_ptr<MessageReader> reader() { return nullptr; }
    virtual asio::awaitable<void> start() { co_return; }
    // Ends what it runs; it can be started again.
    virtual asio::awaitable<void> stop() { co_return; }
    // The last stop, when the daemon ends.
    virtual asio::awaitable<void> shutdown() { co_await stop(); }
    // Reports its health again (after a change on the computer that it may not have seen).
    virtual asio::awaitable<void> reportHealth() { co_return; }
};

// What the orchestration hands a connector it builds.
struct ConnectorContext {
    ConnectorHealthCallback health{};
    // Republishes the host's connector rows (health, discovery results).
    std::function<asio::awaitable<void>()> changed{};
    // Asks the session observer of the same agent to poll now.
    std::function<asio::awaitable<void>()> sessionsChanged{};
};

// What one agent's slot carries beyond the common fields; the part of the orchestration that
// serves it asks for it by type.
class SlotExtension {
public:
    virtual ~SlotExtension() = default;
};

struct AgentSlot {
    // When the connector is built, what registers it with the dispatcher, and what starts and
    // stops it. "The gate" is: paired, not replaced, not shutting down.
    enum class Life {
        // Built at its first start and kept; registered and started whenever the gate and its
        // switch are on, stopped when either goes off.
        gated,
        // Built and registered once the gate is on; each phone turn is a run of its own, and the
        // runs end whenever the gate or the switch is off.
        perTurn,
        // Built with the host; registered and started while the gate and the switch are on and
        // its program is there.
        gateway,
        // Built with the host and registered once the gate is on; runs while the switch is on and
        // it is installed, paired or not, and its embedded agent stops while the gate is off.
        local,
        // Built and started with the host's services; registered once the gate is on and told
        // each change of it.
        hub,
    };

    // Its row's kind and display name (the name its observers' status texts use).
    ConnectorKind kind = ConnectorKind::codex;
    std::string displayName{};
    Life life = Life::gated;
    // Where it stops in the shutdown, lowest first (ties in the table's order).
    int shutdownOrder = 0;
    // None when this computer cannot run it (no program, no home, no transport).
    std::function<std::shared_ptr<AgentConnection>(const ConnectorParts&, ConnectorContext)> make{};
    // Its message reader, registered at start-up in the table's order; empty: none.
    std::function<std::shared_ptr<MessageReader>(const ConnectorParts&)> reader{};
    // Its sessions on the computer, which an observer polls (a provider called at each poll)
    // while its switch is on and it is installed; empty: no observer.
    std::function<SessionSourceProvider(const ConnectorParts&)> sessions{};
    // What only this agent's slot carries.
    std::vector<std::shared_ptr<const SlotExtension>> extensions{};

    // The first extension of that type; none when the slot carries none.
    template <class Extension>
    const Extension* extension() const {
        for (const auto& each : extensions)
            if (auto found = dynamic_cast<const Extension*>(each.get())) return found;
        return nullptr;
    }
};

}  // namespace wendro
