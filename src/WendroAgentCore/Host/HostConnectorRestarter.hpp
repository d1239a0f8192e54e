#pragma once

// The host's answer to the dispatcher's restart requests: forwards them to the host's
// connector control. It reaches the control only weakly, so the dispatcher never keeps it alive.

#include "WendroConnectorKit/Dispatch/HostServices.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace wendro {

class HostConnectorControl;

class HostConnectorRestarter final : public ConnectorRestarting {
public:
    explicit HostConnectorRestarter(HostConnectorControl& control);

    // Throws ConnectorControlRefusal::unavailable when the control is gone.
    asio::awaitable<void> restart(ConnectorRef connector) override;
    // False when the control is gone.
    asio::awaitable<bool> isControlInProgress(ConnectorRef connector) override;

private:
    boost::asio::any_io_executor executor_;  // the host's main context
    std::weak_ptr<HostConnectorControl> control_;
};

}  // namespace wendro
