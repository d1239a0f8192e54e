#pragma once
// The daemon's WebSocket transports: the shared Beast client with the daemon's three presets, on one
// process-wide event-loop thread, and the adapter that carries preview tunnels over it.

#include "WendroConnectorKit/Transport/PreviewTunnelTransport.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace wendro {

// One thread that runs every network connection of the process; started on first use.
struct EventLoopGroup {
    static boost::asio::any_io_executor shared();
};

class EventLoopWebSocketTransport final : public WebSocketTransport {
public:
    std::int64_t maxMessageSize = 16'777'216;
    bool checksRelayVersion = true;
    double handshakeTimeout = 8.0;
    double pongTimeout = 8.0;
    std::size_t writeBufferBytes = 4096;
    // See BeastWebSocketTransport::Options::queuedWriteBytes; 0: a send waits for its write.
    std::size_t queuedWriteBytes = 0;
    // See BeastWebSocketTransport::Options::unsentWriteBytes; 0: no limit but the socket's buffer.
    std::size_t unsentWriteBytes = 0;
    // Confirm the opening with one ping, answered within pongTimeout.
    bool pingAfterHandshake = false;
    // See BeastWebSocketTransport::Options::onCallersStrand.
    bool onCallersStrand = false;
    // For secure URLs; none: the process's shared context with the chosen trust roots.
    std::shared_ptr<boost::asio::ssl::context> sslContext;

    EventLoopWebSocketTransport(std::int64_t maxMessageSize, bool checksRelayVersion, double handshakeTimeout = 8.0,
                                double pongTimeout = 8.0, std::shared_ptr<boost::asio::ssl::context> sslContext = nullptr,
                                boost::asio::any_io_executor executor = {});

    // The relay session sends each event from its own strand.
    static EventLoopWebSocketTransport relay() {
        EventLoopWebSocketTransport transport{16'777'216, true};
        transport.onCallersStrand = true;
        return transport;
    }
    static EventLoopWebSocketTransport local() { return {33'554'432, false}; }
    // The agents' own servers on this computer (the OpenClaw gateway, DeepSeek Harness's web host):
    // an opening that may take up to a minute (a gateway still starting), confirmed by a ping
    // answered within 8 s. Only for them: a socket proxied through the relay is not pinged.
    static EventLoopWebSocketTransport agentServers() {
        EventLoopWebSocketTransport transport{33'554'432, false, 60.0, 8.0};
        transport.pingAfterHandshake = true;
        return transport;
    }
    // One tunnel frame: a 4-byte length, a header of at most 64 KiB and a payload of at most 16 MiB.
    // Response bodies go out in 256 KiB frames, each masked into one buffer and written in one
    // send (not 4 KiB at a time: every send also runs the receiving side's TCP work on loopback).
    // Up to 512 KiB of frames (two pieces of a workspace read) wait for the network thread, so a
    // handler prepares its next piece while the last one is written; beyond that its sends wait.
    // More only queues a terminal's echo behind a large read (2 MiB: 4.9 ms at the median).
    // And once a terminal's frames go through it, at most 128 KiB of them wait unsent in the
    // socket: while the relay reads slower than a read is sent, the socket's own buffer (it grows
    // to 4 MiB; 3.3 MB were seen) held the read ahead of every echo, where the outbox cannot put
    // the echo first.
    static EventLoopWebSocketTransport previewTunnel() {
        EventLoopWebSocketTransport transport{16'842'756, true};
        transport.writeBufferBytes = 266'240;
        transport.queuedWriteBytes = 524'288;
        transport.unsentWriteBytes = 131'072;
        return transport;
    }

    // Fails with WebSocketHandshakeFailed (URLError codes for a bad URL or a time-out, the HTTP status
    // of a refusal) or ProtocolIncompatibilityError. close() of a connection sends a close frame.
    boost::asio::awaitable<std::shared_ptr<WebSocketConnection>> connect(std::string url,
                                                                         std::map<std::string, std::string> headers) override;

    // The same transport with its connections run on `executor` instead of the shared thread.
    EventLoopWebSocketTransport on(boost::asio::any_io_executor executor) const {
        EventLoopWebSocketTransport moved = *this;
        moved.executor_ = std::move(executor);
        return moved;
    }

private:
    boost::asio::any_io_executor executor_;
};

// Preview tunnels over an EventLoopWebSocketTransport: binary messages both ways.
class EventLoopPreviewTunnelTransport final : public PreviewTunnelTransport {
public:
    explicit EventLoopPreviewTunnelTransport(EventLoopWebSocketTransport base) : base_(std::move(base)) {}
    boost::asio::awaitable<std::shared_ptr<PreviewTunnelConnection>> connect(
        std::string url, std::map<std::string, std::string> headers) override;

private:
    EventLoopWebSocketTransport base_;
};

}  // namespace wendro
