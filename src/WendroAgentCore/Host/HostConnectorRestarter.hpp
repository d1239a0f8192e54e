#pragma once

// The host's answer to the dispatcher's restart requests: forwards them to the host's
// connector control. It reaches the host only weakly, so the dispatcher never keeps it alive.

#include "WendroAgentCore/Host/WeakHostRef.hpp"
#include "WendroConnectorKit/Dispatch/HostServices.hpp"

#include <memory>

namespace wendro {

class HostConnectorRestarter final : public ConnectorRestarting {
public:
    explicit HostConnectorRestarter(std::shared_ptr<WeakHostRef> host) : host_(std::move(host)) {}

    // Throws ConnectorControlRefusal::unavailable when the host is gone.
    asio::awaitable<void> restart(ConnectorRef connector) override;
    // False when the host is gone.
    asio::awaitable<bool> isControlInProgress(ConnectorRef connector) override;

private:
    std::shared_ptr<WeakHostRef> host_;
};

}  // namespace wendro
