#pragma once

// The connector orchestration steps the host core calls: bringing connectors up and down as
// the switches and the pairing say, the permission inspection, the remote-control hooks, and
// the pending stop of each built-in connector. The orchestration fills these in; the defaults
// do nothing, which is what a host without connectors needs.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class HostOrchestration {
public:
    virtual ~HostOrchestration() = default;
    // Start-up steps of the services (tool server, image clean-up, ACP socket) that run before
    // the credentials are loaded.
    virtual asio::awaitable<void> startServices() { co_return; }
    // Start-up steps after the host became ready: Codex observer, connectors.
    virtual asio::awaitable<void> startConnectors() { co_return; }
    // Stops every service in turn; called once by shutdown.
    virtual asio::awaitable<void> stopServices() { co_return; }
    virtual void reconcileConnectors() {}
    virtual void reconcileSessionConnectors() {}
    virtual void stopCodexConnector() {}
    virtual void stopClaudeConnector() {}
    virtual asio::awaitable<void> restartPermissionInspection() { co_return; }
    virtual asio::awaitable<void> updateRemoteControlHooks() { co_return; }
    virtual asio::awaitable<void> refreshAcpSessionLists() { co_return; }
    // Returns once the pending stop (and observer transition) of that connector has ended.
    virtual asio::awaitable<void> awaitTransition(ConnectorKind kind) {
        (void)kind;
        co_return;
    }
    // The workspace's remote-control sealing key: the agent id and the usable group key of the
    // current credentials, or none. Called on every credentials assignment.
    virtual void setRemoteControlKey(std::optional<std::string> agentId, std::optional<PairKey> key) {
        (void)agentId;
        (void)key;
    }
    // What the refresh reads besides the store: the running ACP agents and the port of the
    // connected DeepSeek Harness web host.
    virtual asio::awaitable<std::set<std::string>> runningAcpAgentIds() { co_return std::set<std::string>{}; }
    virtual asio::awaitable<std::optional<int>> dshWebPort() { co_return std::nullopt; }
    // Closes every terminal the phone opened; the live count afterwards, none without terminals.
    virtual asio::awaitable<void> closeAllTerminals() { co_return; }
    virtual std::optional<std::int64_t> liveTerminalCount() { return std::nullopt; }
    // Ends what the phone had open: previews, the workspace's arming, terminals. Returns at once.
    virtual void dropPhoneSessions() {}
};

}  // namespace wendro
