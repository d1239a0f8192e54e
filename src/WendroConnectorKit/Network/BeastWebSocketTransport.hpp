#pragma once

#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace wendro {

// The default WebSocket client, on Boost.Beast over Asio with OpenSSL for wss. Redirects are never
// followed. The options cover both the client's default behaviour and the daemon's transports.
class BeastWebSocketTransport final : public WebSocketTransport {
public:
    struct Options {
        double handshakeTimeout = 8.0;  // TCP connect, TLS and upgrade
        double pongTimeout = 8.0;
        std::size_t maxMessageSize = 16'777'216;
        // Outgoing frames are masked into a buffer of this size and written a buffer at a time.
        std::size_t writeBufferBytes = 4096;
        // Non-zero: sendData() hands its message to the connection's own writer and returns while
        // fewer than this many bytes wait to be written (else it waits for room), so a sender can
        // prepare its next message while the last one is written. Messages go out whole and in
        // order; once a write failed or the connection closed, sendData() fails.
        std::size_t queuedWriteBytes = 0;
        // Non-zero: once the outbox has carried an urgent message, about this many written bytes
        // at most wait unsent in the socket (TCP_NOTSENT_LOWAT), and the rest waits in the outbox
        // above, where an urgent message goes ahead of it. 0, or before the first urgent message:
        // the socket takes as much as its buffer holds.
        std::size_t unsentWriteBytes = 0;
        // Ping once after the upgrade and fail the connect without a pong.
        bool pingAfterHandshake = true;
        // When the upgrade fails without any reply, ask the http(s) form of the URL for its status.
        bool probeStatusOnFailure = true;
        // Check the relay version of a 101 reply against this minimum; none: no check.
        std::optional<std::string> minimumRelayVersion = std::string(ProtocolVersion::minimumRelayVersion);
        // close() sends a close frame with 1000 before dropping the connection.
        bool closeFrameOnClose = true;
        // Trust roots in place of the system's (PEM file).
        std::optional<std::string> caFile;
        // A TLS client context shared by many connections; when set, caFile is not read.
        std::shared_ptr<boost::asio::ssl::context> tlsContext;
        // A caller that connects from a strand on the transport's executor gets its connection on
        // that strand, so that its sends are written without a hop to another strand and back.
        bool onCallersStrand = false;
    };

    BeastWebSocketTransport(boost::asio::any_io_executor executor, Options options);
    explicit BeastWebSocketTransport(boost::asio::any_io_executor executor)
        : BeastWebSocketTransport(std::move(executor), Options()) {}

    boost::asio::awaitable<std::shared_ptr<WebSocketConnection>> connect(std::string url,
                                                                         std::map<std::string, std::string> headers) override;

    const Options& options() const { return options_; }

private:
    boost::asio::any_io_executor executor_;
    Options options_;
};

}  // namespace wendro
