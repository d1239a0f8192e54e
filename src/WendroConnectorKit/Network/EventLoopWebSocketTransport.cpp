#include "WendroConnectorKit/Network/EventLoopWebSocketTransport.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/BeastWebSocketTransport.hpp"
#include "WendroConnectorKit/Network/TLSTrustRoots.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <pthread.h>

namespace wendro {

namespace asio = boost::asio;

namespace {
using EventLoopGuard = asio::executor_work_guard<asio::io_context::executor_type>;
EventLoopGuard* eventLoopKeepAlive = nullptr;  // reachable for the life of the process
}  // namespace

asio::any_io_executor EventLoopGroup::shared() {
    // Lives for the whole process; the thread is never joined, so the context is never destroyed.
    // No owner can wait for it: it serves the connections made without an executor of their own
    // (the agents' local servers; the daemon's relay session and tunnels run on the main context),
    // whose owners may end while work of theirs is still queued here, and a context destroyed under
    // that work would free its handlers' state. The process's end stops the thread.
    static asio::io_context* context = [] {
        auto* io = new asio::io_context(1);
        eventLoopKeepAlive = new EventLoopGuard(io->get_executor());
        std::thread([io] {
            ::pthread_setname_np(::pthread_self(), "wendro-net");
            io->run();
        }).detach();
        return io;
    }();
    return context->get_executor();
}

EventLoopWebSocketTransport::EventLoopWebSocketTransport(std::int64_t maxMessageSizeValue, bool checksRelayVersionValue,
                                                         double handshakeTimeoutValue, double pongTimeoutValue,
                                                         std::shared_ptr<asio::ssl::context> sslContextValue,
                                                         asio::any_io_executor executor)
    : maxMessageSize(maxMessageSizeValue), checksRelayVersion(checksRelayVersionValue), handshakeTimeout(handshakeTimeoutValue),
      pongTimeout(pongTimeoutValue), sslContext(std::move(sslContextValue)), executor_(std::move(executor)) {}

asio::awaitable<std::shared_ptr<WebSocketConnection>> EventLoopWebSocketTransport::connect(
    std::string url, std::map<std::string, std::string> headers) {
    BeastWebSocketTransport::Options options;
    options.handshakeTimeout = handshakeTimeout;
    options.pongTimeout = pongTimeout;
    options.maxMessageSize = static_cast<std::size_t>(std::max<std::int64_t>(maxMessageSize, 1));
    options.writeBufferBytes = writeBufferBytes;
    options.queuedWriteBytes = queuedWriteBytes;
    options.unsentWriteBytes = unsentWriteBytes;
    options.pingAfterHandshake = pingAfterHandshake;
    options.onCallersStrand = onCallersStrand;
    options.probeStatusOnFailure = false;  // the refusal's own status is read from the reply
    if (!checksRelayVersion) options.minimumRelayVersion.reset();
    options.closeFrameOnClose = true;
    options.tlsContext = sslContext;
    const std::string lower = UnicodeText::asciiLowercased(url.substr(0, 4));
    if (!options.tlsContext && lower == "wss:") {
        try {
            options.tlsContext = TLSTrustRoots::sharedClientTLSContext();
        } catch (...) {
            throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
        }
    }
    BeastWebSocketTransport transport(executor_ ? executor_ : EventLoopGroup::shared(), std::move(options));
    co_return co_await transport.connect(std::move(url), std::move(headers));
}

namespace {

class TunnelConnection final : public PreviewTunnelConnection {
public:
    explicit TunnelConnection(std::shared_ptr<WebSocketConnection> inner) : inner_(std::move(inner)) {}
    asio::awaitable<void> send(std::string bytes) override { co_await inner_->sendData(std::move(bytes)); }
    asio::awaitable<void> send(std::string head, SharedBytes body) override {
        co_await inner_->sendData(std::move(head), std::move(body));
    }
    asio::awaitable<void> sendUrgent(std::string bytes) override { co_await inner_->sendUrgentData(std::move(bytes)); }
    asio::awaitable<std::string> receive() override { co_return co_await inner_->receiveData(); }
    asio::awaitable<void> ping() override { co_await inner_->ping(); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<WebSocketConnection> inner_;
};

}  // namespace

asio::awaitable<std::shared_ptr<PreviewTunnelConnection>> EventLoopPreviewTunnelTransport::connect(
    std::string url, std::map<std::string, std::string> headers) {
    auto connection = co_await base_.connect(std::move(url), std::move(headers));
    co_return std::make_shared<TunnelConnection>(std::move(connection));
}

}  // namespace wendro
