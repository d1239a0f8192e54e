#include "WendroAgentCore/Host/HostConnectorRestarter.hpp"

#include "WendroAgentCore/Host/AgentHost.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendro {

HostConnectorRestarter::HostConnectorRestarter(const std::shared_ptr<AgentHost>& host)
    : executor_(host->executor()), host_(host) {}

asio::awaitable<void> HostConnectorRestarter::restart(ConnectorRef connector) {
    co_await asio::post(executor_, asio::use_awaitable);
    auto host = host_.lock();
    if (!host) throw ConnectorControlRefusal(ConnectorControlRefusal::Reason::unavailable);
    co_await host->controlConnector(std::move(connector), AgentHost::ConnectorControl::restart);
}

asio::awaitable<bool> HostConnectorRestarter::isControlInProgress(ConnectorRef connector) {
    co_await asio::post(executor_, asio::use_awaitable);
    auto host = host_.lock();
    co_return host && host->isControlInProgress(connector);
}

}  // namespace wendro
