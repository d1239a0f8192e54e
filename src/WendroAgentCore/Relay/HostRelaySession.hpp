#pragma once

// One relay session of the host, as the host builds and ends it. The relay client is one; the
// host hands it what it needs through RelaySessionSetup and hears back only through the
// observers, which it may call from any executor.

#include "WendroAgentCore/Relay/RelayConnectionState.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/TaskStore/EventSubscription.hpp"
#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

struct RelaySessionSetup {
    RelayCredentials credentials;
    std::optional<std::string> minClientProtocol;
    std::function<Snapshot()> snapshotProvider;
    // Subscribed anew for each connection; none: no events.
    std::shared_ptr<EventSubscription> events;
    // Held weakly: once it is gone, a command is answered that the computer is quitting.
    std::weak_ptr<CommandHandler> commandHandler;
    std::function<void(RelayConnectionState)> stateObserver;
    std::function<void(std::string pairId)> pairIdObserver;
    std::function<void(PairKey groupKey)> pairKeyObserver;
};

class HostRelaySession {
public:
    virtual ~HostRelaySession() = default;
    // Begins the connection loop once; does nothing after stop().
    virtual void start() = 0;
    // Ends the session and its tasks; returns once they have ended.
    virtual asio::awaitable<void> stop() = 0;
};

using HostRelaySessionFactory = std::function<std::shared_ptr<HostRelaySession>(RelaySessionSetup)>;

}  // namespace wendro
