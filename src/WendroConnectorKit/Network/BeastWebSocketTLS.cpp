// The wss: half of the Beast WebSocket client: the connection over OpenSSL, with SNI and the peer's
// name (or IP address) checked against its certificate.
#include "WendroConnectorKit/Network/BeastWebSocketConnection.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

namespace wendro::beastws {

namespace {

struct TLSLayer {
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    static asio::awaitable<void> handshake(WebSocketOver<Stream>& ws, const Target& target) {
        SSL* handle = ws.next_layer().next_layer().native_handle();
        if (target.ipLiteral) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(handle, target.host.c_str());
            ws.next_layer().next_layer().set_verify_callback(ssl::host_name_verification(target.host));
        }
        ws.next_layer().next_layer().set_verify_mode(ssl::verify_peer);
        auto [ec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, tuple);
        if (ec) throw boost::system::system_error(ec);
    }
};

}  // namespace

asio::awaitable<std::shared_ptr<WebSocketConnection>> openTLS(asio::strand<asio::any_io_executor> strand,
                                                              BeastWebSocketTransport::Options options, Target target,
                                                              std::map<std::string, std::string> headers) {
    std::shared_ptr<ssl::context> tls = options.tlsContext;
    if (!tls) {
        try {
            tls = std::make_shared<ssl::context>(ssl::context::tls_client);
            if (options.caFile) tls->load_verify_file(*options.caFile);
            else tls->set_default_verify_paths();
        } catch (...) {
            throw WebSocketHandshakeFailed(std::nullopt, std::current_exception());
        }
    }
    using Conn = BeastConnection<TLSLayer::Stream>;
    auto conn = std::make_shared<Conn>(strand, std::move(options), strand, *tls);
    // A cancelled connect (the session stopping) ends its resolve, connect and handshake.
    co_return co_await awaitOn(strand, openOn<TLSLayer>(conn, std::move(target), std::move(headers), tls));
}

}  // namespace wendro::beastws
