#pragma once

// What the parts of the orchestration (the sharing loop, the tool server, the remote-control
// auto-start, the session observers) ask of the orchestration they belong to. Main context only.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace wendro {

class OrchestratedHost;

class OrchestrationOwner {
public:
    // None once the host has gone.
    virtual std::shared_ptr<OrchestratedHost> host() const = 0;
    // The host has gone or is shutting down.
    virtual bool shuttingDown() const = 0;
    // The desktop-bridge check, then expired artifacts.
    virtual boost::asio::awaitable<void> refreshSharing() = 0;
    // A desktop bridge to look for or to follow, or an artifact that may expire.
    virtual bool sharingHasWork() const = 0;

protected:
    ~OrchestrationOwner() = default;
};

// The host's rows refreshed, when the host still lives.
boost::asio::awaitable<void> refreshHost(std::weak_ptr<OrchestratedHost> weak);

}  // namespace wendro
