#pragma once

// One relay session of the host, as the host builds and ends it. The relay client is one; the
// host hands it what it needs through RelaySessionSetup and hears back only through the
// session's observer, which it may call from any executor.

#include "WendroProtocol/Command.hpp"
#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Snapshot.hpp"
#include "WendroConnectorKit/Dispatch/CommandHandler.hpp"
#include "WendroConnectorKit/TaskStore/EventSubscription.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

// The role that gives the phone's whole snapshot, asked once on each connection before any
// event is forwarded.
class RelaySnapshotProvider {
public:
    virtual ~RelaySnapshotProvider() = default;
    virtual asio::awaitable<Snapshot> relaySnapshot() = 0;
};

// The role that hears what one session reports. Called on the session's executor, synchronously,
// one call at a time; it must not block.
class RelaySessionObserver {
public:
    virtual ~RelaySessionObserver() = default;
    // Only when the state actually changes.
    virtual void relayStateChanged(RelayConnectionState state) = 0;
    // A pair id from the relay that differs from the session's.
    virtual void relayPairIdChanged(std::string pairId) = 0;
    // Once per group key adopted from a hello.
    virtual void relayGroupKeyAdopted(PairKey groupKey) = 0;
};

struct RelaySessionSetup {
    RelayCredentials credentials;
    std::optional<std::string> minClientProtocol;
    // None: an empty snapshot.
    std::shared_ptr<RelaySnapshotProvider> snapshots;
    // Subscribed anew for each connection; none: no events.
    std::shared_ptr<EventSubscription> events;
    // Held weakly: once it is gone, a command is answered that the computer is quitting.
    std::weak_ptr<CommandHandler> commandHandler;
    // This session's own; none: nobody hears.
    std::unique_ptr<RelaySessionObserver> observer;
};

class HostRelaySession {
public:
    virtual ~HostRelaySession() = default;
    // Begins the connection loop once; does nothing after stop().
    virtual void start() = 0;
    // The computer is quitting: from now on no phone command starts, and each one not started
    // yet is answered so while the session can still carry the answer. Returns at once.
    virtual void quit() = 0;
    // Ends the session and its tasks; returns once they have ended.
    virtual asio::awaitable<void> stop() = 0;
    // The stop is running out of time: the session closes now, without the answers still waiting
    // for their turn (the next start says those commands were interrupted), and puts what the
    // relay confirmed on record as answered. Returns at once; stop() still ends it.
    virtual void endNow() = 0;
};

using HostRelaySessionFactory = std::function<std::shared_ptr<HostRelaySession>(RelaySessionSetup)>;

}  // namespace wendro
