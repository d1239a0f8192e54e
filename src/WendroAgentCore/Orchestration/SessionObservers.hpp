#pragma once

// The session observers of the orchestration: an agent's own history from start-up on, and one
// observer for each agent whose sessions are read from its files, started and stopped as its
// switch and presence say, each change after the previous one of its agent. Lives on the main
// context.

#include "WendroAgentCore/Orchestration/ConnectorSlotTable.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace wendro {

class SessionObserver;

class SessionObservers {
public:
    static constexpr double sessionPollSeconds = 3.0;

    SessionObservers(OrchestrationOwner& owner, const HostParts& parts, ConnectorSlotTable& agents)
        : owner_(owner), parts_(parts), agents_(agents) {}

    // Once, when a slot carries its agent's own history (AgentHistory).
    void startHistoryObserver();
    void reconcileSessionObservers();
    // None before start-up and when no agent's own history is read.
    const std::shared_ptr<SessionObserver>& historyObserver() const { return historyObserver_; }
    // The agent home moved: the history observer may be waiting for the old home's folder.
    void homeChanged();
    // Every observer, the history's first.
    boost::asio::awaitable<void> stop();

private:
    std::shared_ptr<SessionObserver> makeSessionObserver(const ConnectorSlot& slot);

    OrchestrationOwner& owner_;
    const HostParts& parts_;
    ConnectorSlotTable& agents_;
    std::shared_ptr<SessionObserver> historyObserver_;
};

}  // namespace wendro
