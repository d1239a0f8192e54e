#pragma once

// The socket on which ACP agents that run on their own connect back. Every connection gets its
// own JSON-RPC peer; its notifications wait behind a hello gate until the hub accepts the
// "_wendro/hello", a refused or silent connection is closed, everything else goes to the hub, and
// the hub hears when a connection ends. The server knows nothing of sessions or tasks.
//
// Lives on the main context: the socket's own threads only hand bytes over, through a bounded
// queue that holds the reading thread back while the main context is behind.

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"
#include "WendroConnectorKit/Transport/UnixSocketServer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wendro {

namespace asio = boost::asio;

// What the server hands each link's traffic to (the ACP hub); links are named by their id.
class AcpReverseHub {
public:
    virtual ~AcpReverseHub() = default;
    // The reply {"accepted": Bool, "reason": String when refused}, or a JSON-RPC error.
    virtual asio::awaitable<JSONValue> acceptHello(std::string linkId, JSONValue params, std::shared_ptr<JSONRPCPeer> peer,
                                                   std::function<void()> close) = 0;
    virtual asio::awaitable<JSONValue> handleReverseRequest(std::string linkId, std::string method, JSONValue params) = 0;
    virtual asio::awaitable<void> handleReverseNotification(std::string linkId, std::string method, JSONValue params) = 0;
    virtual asio::awaitable<void> reverseLinkClosed(std::string linkId) = 0;
};

class AcpReverseServer : public std::enable_shared_from_this<AcpReverseServer> {
public:
    static constexpr double defaultHelloTimeout = 10;
    static constexpr std::size_t maxBufferedNotifications = 100;
    // Bytes read from a connection and not yet handled; beyond this the reading waits.
    static constexpr std::size_t maxQueuedBytes = 1u << 20;

    // ~/.wendro/run/acp.sock
    static std::string defaultSocketPath(const std::string& home);

    static std::shared_ptr<AcpReverseServer> make(asio::any_io_executor executor, std::string path,
                                                  std::weak_ptr<AcpReverseHub> hub, double helloTimeout, Clock& clock);
    ~AcpReverseServer();

    // Throws std::system_error when the socket cannot be set up.
    void start();
    // Stops accepting, closes every open connection, and returns once each one has ended: the hub
    // has heard it close, and its threads, timer and request handlers are gone.
    asio::awaitable<void> stop();
    const std::string& path() const { return path_; }

    struct Connection;

private:
    AcpReverseServer(asio::any_io_executor executor, std::string path, std::weak_ptr<AcpReverseHub> hub, double helloTimeout,
                     Clock& clock);
    void accepted(std::shared_ptr<UnixSocketConnection> connection);
    static void wire(const std::shared_ptr<AcpReverseServer>& self, const std::shared_ptr<Connection>& connection);
    static asio::awaitable<void> serve(std::shared_ptr<AcpReverseServer> self, std::shared_ptr<Connection> connection);
    static asio::awaitable<void> helloTimer(std::weak_ptr<Connection> connection, Clock* clock, double timeout);
    static asio::awaitable<JSONValue> onRequest(std::weak_ptr<AcpReverseServer> server, std::weak_ptr<Connection> connection,
                                                std::string method, JSONValue params);
    static asio::awaitable<void> onNotification(std::weak_ptr<Connection> connection, std::string method, JSONValue params);
    static asio::awaitable<void> forwardNotification(std::weak_ptr<AcpReverseHub> hub, std::string linkId, std::string method,
                                                     JSONValue params);
    static asio::awaitable<JSONValue> hello(std::shared_ptr<AcpReverseServer> self, std::shared_ptr<Connection> connection,
                                            JSONValue params);

    const asio::any_io_executor executor_;
    const std::string path_;
    const std::weak_ptr<AcpReverseHub> hub_;
    const double helloTimeout_;
    Clock& clock_;
    UnixSocketServer server_;
    std::mutex mutex_;  // guards the two below; taken with no other lock held
    std::map<std::string, std::shared_ptr<UnixSocketConnection>> open_;
    bool stopped_ = false;
    JobGroup jobs_;  // every connection's serving and hello timer, from its accept on
};

}  // namespace wendro
