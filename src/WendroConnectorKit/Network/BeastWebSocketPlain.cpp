// The ws: half of the Beast WebSocket client: the connection over a plain TCP stream.
#include "WendroConnectorKit/Network/BeastWebSocketConnection.hpp"

namespace wendro::beastws {

namespace {

struct PlainLayer {
    using Stream = beast::tcp_stream;
    static asio::awaitable<void> handshake(WebSocketOver<Stream>&, const Target&) { co_return; }
};

}  // namespace

asio::awaitable<std::shared_ptr<WebSocketConnection>> openPlain(asio::strand<asio::any_io_executor> strand,
                                                                BeastWebSocketTransport::Options options, Target target,
                                                                std::map<std::string, std::string> headers) {
    using Conn = BeastConnection<PlainLayer::Stream>;
    auto conn = std::make_shared<Conn>(strand, std::move(options), strand);
    // A cancelled connect (the session stopping) ends its resolve, connect and handshake.
    co_return co_await awaitOn(strand, openOn<PlainLayer>(conn, std::move(target), std::move(headers), nullptr));
}

}  // namespace wendro::beastws
