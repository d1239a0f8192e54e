#include "WendroAgentCore/Host/HostConnectorRestarter.hpp"

#include "WendroAgentCore/Host/HostConnectorControl.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendro {

HostConnectorRestarter::HostConnectorRestarter(HostConnectorControl& control)
    : executor_(control.executor()), control_(control.weak_from_this()) {}

asio::awaitable<void> HostConnectorRestarter::restart(ConnectorRef connector) {
    co_await asio::post(executor_, asio::use_awaitable);
    auto control = control_.lock();
    if (!control) throw ConnectorControlRefusal(ConnectorControlRefusal::Reason::unavailable);
    co_await control->controlConnector(std::move(connector), HostConnectorControl::Action::restart);
}

asio::awaitable<bool> HostConnectorRestarter::isControlInProgress(ConnectorRef connector) {
    co_await asio::post(executor_, asio::use_awaitable);
    auto control = control_.lock();
    co_return control && control->isControlInProgress(connector);
}

}  // namespace wendro
