#pragma once
// The WebSocket under a preview or workspace tunnel: binary messages in both directions.

#include "WendroConnectorKit/Transport/SharedBytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace wendro {

class PreviewTunnelConnection {
public:
    virtual ~PreviewTunnelConnection() = default;
    virtual boost::asio::awaitable<void> send(std::string bytes) = 0;
    // One message of `head` followed by `body`, the body not copied into it.
    virtual boost::asio::awaitable<void> send(std::string head, SharedBytes body) = 0;
    // A message someone waits on (a keystroke's echo): it may go ahead of those send() queued and
    // not yet written; such messages keep their order among themselves.
    virtual boost::asio::awaitable<void> sendUrgent(std::string bytes) { co_await send(std::move(bytes)); }
    // The next message's bytes; fails with WebSocketClosed once the tunnel ended.
    virtual boost::asio::awaitable<std::string> receive() = 0;
    virtual boost::asio::awaitable<void> ping() = 0;
    virtual void close() = 0;
};

class PreviewTunnelTransport {
public:
    virtual ~PreviewTunnelTransport() = default;
    virtual boost::asio::awaitable<std::shared_ptr<PreviewTunnelConnection>> connect(
        std::string url, std::map<std::string, std::string> headers) = 0;
};

}  // namespace wendro
