#pragma once

// What the orchestration asks of the host it serves: whether the host is shutting down or
// paired, the relay link's state and the group key's fingerprint, a refresh of the status rows,
// a health callback for a connector and the reports of the observer of an agent's own history.
// Main context only; the orchestration holds the host weakly.

#include "WendroProtocol/AgentInfo.hpp"
#include "WendroAgentCore/Relay/RelayConnectionState.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class OrchestratedHost {
public:
    // The status rows read again from the store and the connectors.
    virtual asio::awaitable<void> refresh() = 0;
    virtual bool isShuttingDown() const = 0;
    virtual bool isPaired() const = 0;
    // PairKey.fingerprint of a usable group key.
    virtual std::optional<std::string> keyFingerprint() const = 0;
    virtual const RelayConnectionState& connectionState() const = 0;
    // For a connector that reports its own health; it reaches the host weakly.
    virtual std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)> healthCallback(
        ConnectorKind kind) = 0;
    // A status report of the observer of an agent's own history: its text and the store's
    // waiting tasks.
    virtual void historyReported(std::string text, std::int64_t pendingCount) = 0;

protected:
    ~OrchestratedHost() = default;
};

}  // namespace wendro
