#include "WendroAgentCore/Previews/LocalHTTPForwarder.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroAgentCore/Previews/PreviewHeaders.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"
#include "WendroAgentCore/Previews/PreviewTask.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace wendro {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds requestTimeout{60};
constexpr std::chrono::seconds idleTimeout{120};

std::string portText(std::int64_t port) { return std::to_string(port); }

// 127.0.0.1, then ::1: what "localhost" names, without asking a resolver.
asio::awaitable<beast::error_code> connectLocal(beast::tcp_stream& stream, std::int64_t port) {
    const auto p = static_cast<unsigned short>(port);
    beast::error_code last;
    for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
        stream.expires_after(requestTimeout);
        auto [ec] = co_await stream.async_connect(tcp::endpoint(address, p), tuple);
        if (!ec) co_return ec;
        last = ec;
        if (ec == asio::error::operation_aborted || ec == beast::error::timeout) co_return ec;
        beast::error_code ignored;
        stream.socket().close(ignored);
    }
    co_return last;
}

bool isTimeout(const beast::error_code& ec) { return ec == beast::error::timeout || ec == asio::error::timed_out; }

bool isConnectionLoss(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

std::string failureMessage(const beast::error_code& ec, std::int64_t port) {
    if (isTimeout(ec)) return "本机 " + portText(port) + " 端口响应超时";
    if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
        return "本机 " + portText(port) + " 端口没有响应";
    if (isConnectionLoss(ec)) return "本机 " + portText(port) + " 端口的连接中断了";
    return "转发到本机 " + portText(port) + " 端口失败";
}

}  // namespace

// At most maxConnections local connections per forwarder; the rest wait in order.
struct LocalHTTPForwarder::ConnectionLimit {
    std::mutex mutex;
    std::size_t inUse = 0;
    std::deque<std::shared_ptr<OneShotContinuation<void>>> waiters;

    asio::awaitable<void> acquire() {
        std::shared_ptr<OneShotContinuation<void>> box;
        {
            std::lock_guard lock(mutex);
            if (inUse < maxConnections) {
                ++inUse;
                co_return;
            }
            box = OneShotContinuation<void>::create();
            waiters.push_back(box);
        }
        co_await box->value();  // the releaser handed its place over
    }
    void release() {
        std::shared_ptr<OneShotContinuation<void>> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                --inUse;
                return;
            }
            next = waiters.front();
            waiters.pop_front();
        }
        next->resumeReturning();
    }
};

// One forwarded request. `cancelled` stops every further frame; closing the stream ends its wait.
struct LocalHTTPForwarder::Exchange : std::enable_shared_from_this<Exchange> {
    asio::strand<asio::any_io_executor> strand;
    beast::tcp_stream stream;
    std::atomic<bool> cancelled = false;
    PreviewTask task;

    explicit Exchange(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), stream(strand) {}

    void cancel() {
        cancelled = true;
        task.cancel();
        asio::post(strand, [self = shared_from_this()] {
            beast::error_code ignored;
            self->stream.socket().close(ignored);
        });
    }
};

namespace {

struct LimitGuard {
    LocalHTTPForwarder::ConnectionLimit* limit;
    ~LimitGuard();
};

}  // namespace

LimitGuard::~LimitGuard() { limit->release(); }

namespace {

using ResponseParser = http::response_parser<http::buffer_body>;

http::request<http::string_body> localRequest(LocalRequest& request) {
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(request.method);
    std::string target = request.url.path.empty() ? "/" : request.url.path;
    if (request.url.query) target += "?" + *request.url.query;
    req.target(target);
    for (const auto& [name, value] : request.fields) req.set(name, value);
    req.keep_alive(false);
    if (request.body) {
        req.body() = std::move(*request.body);
        req.prepare_payload();
    }
    return req;
}

std::string headFailureMessage(const beast::error_code& ec, std::int64_t port) {
    const bool notHTTP = ec.category() == http::make_error_code(http::error::bad_version).category() && !isConnectionLoss(ec);
    if (notHTTP) return "本机 " + portText(port) + " 端口返回的不是 HTTP 响应";
    return failureMessage(ec, port);
}

// One value per name, repeated fields folded, as the response headers expect.
PreviewHeaders foldedHeaders(const ResponseParser::value_type& response) {
    PreviewHeaders pairs;
    for (const auto& field : response) {
        const std::string name(field.name_string());
        auto same = std::find_if(pairs.begin(), pairs.end(), [&](const PreviewHeader& h) {
            return UnicodeText::asciiLowercased(h.name) == UnicodeText::asciiLowercased(name);
        });
        if (same != pairs.end()) {
            same->value += ", " + std::string(field.value());
        } else {
            pairs.push_back({name, std::string(field.value())});
        }
    }
    return pairs;
}

// Fills `chunk` from what the local server has at hand; answers how much it holds, or the read's failure.
asio::awaitable<std::size_t> fillChunk(LocalHTTPForwarder::Exchange& ex, beast::flat_buffer& buffer, ResponseParser& parser,
                                       std::string& chunk, std::optional<beast::error_code>& failure) {
    std::size_t filled = 0;
    for (;;) {
        parser.get().body().data = chunk.data() + filled;
        parser.get().body().size = chunk.size() - filled;
        ex.stream.expires_after(idleTimeout);
        auto [readError, n] = co_await http::async_read_some(ex.stream, buffer, parser, tuple);
        (void)n;
        if (ex.cancelled) co_return filled;
        filled = chunk.size() - parser.get().body().size;
        if (readError && readError != http::error::need_buffer) {
            failure = readError;
            co_return filled;
        }
        // Only bytes already received: a read that had to wait would hold back what is here.
        beast::error_code ignored;
        if (parser.is_done() || filled == chunk.size() || ex.stream.socket().available(ignored) == 0) co_return filled;
    }
}

// A frame is sent before the next is read: the tunnel's pace is the local transfer's pace. Each
// read takes at most 64 KiB, so a frame is filled from further reads while the local server has
// more at hand (up to 256 KiB); what a slow server gives goes out as it comes. False when the
// exchange was cancelled or the tunnel took no more; a failed read is left in `failure`.
asio::awaitable<bool> relayBody(LocalHTTPForwarder::Exchange& ex, std::int64_t id, beast::flat_buffer& buffer,
                                ResponseParser& parser, PreviewFrameSink& sink, std::optional<beast::error_code>& failure) {
    std::string chunk;
    while (!parser.is_done() && !failure) {
        if (ex.cancelled) co_return false;
        chunk.resize(PreviewTunnelFrame::maxChunkBytes);
        const std::size_t filled = co_await fillChunk(ex, buffer, parser, chunk, failure);
        if (ex.cancelled) co_return false;
        if (filled > 0) {
            chunk.resize(filled);
            if (!co_await sink.send(PreviewTunnelFrame::data(id, std::move(chunk)))) co_return false;
            chunk = std::string();
        }
    }
    co_return true;
}

asio::awaitable<void> pump(std::shared_ptr<LocalHTTPForwarder::Exchange> exchange, std::int64_t id, LocalRequest request,
                           std::int64_t port, std::shared_ptr<PreviewFrameSink> sink,
                           std::shared_ptr<LocalHTTPForwarder::ConnectionLimit> limit) {
    auto& ex = *exchange;

    co_await limit->acquire();
    LimitGuard guard{limit.get()};
    if (ex.cancelled) co_return;

    beast::error_code ec = co_await connectLocal(ex.stream, port);
    if (ex.cancelled) co_return;
    if (ec) {
        co_await sink->send(PreviewTunnelFrame::error(id, failureMessage(ec, port)));
        co_return;
    }

    http::request<http::string_body> req = localRequest(request);
    const bool isHead = UnicodeText::asciiLowercased(request.method) == "head";

    ex.stream.expires_after(requestTimeout);
    auto [writeError, written] = co_await http::async_write(ex.stream, req, tuple);
    (void)written;
    if (ex.cancelled) co_return;
    if (writeError) {
        co_await sink->send(PreviewTunnelFrame::error(id, failureMessage(writeError, port)));
        co_return;
    }

    // Beast reads at most the buffer's free capacity (at least 512 bytes) at a time, and the parser
    // empties it after each read: without room reserved here every body read is 512 bytes.
    beast::flat_buffer buffer(PreviewTunnelFrame::maxChunkBytes);
    buffer.reserve(PreviewTunnelFrame::maxChunkBytes);
    ResponseParser parser;
    parser.body_limit(boost::none);
    parser.header_limit(PreviewTunnelFrame::maxHeaderBytes);
    if (isHead) parser.skip(true);
    ex.stream.expires_after(requestTimeout);
    auto [headError, headBytes] = co_await http::async_read_header(ex.stream, buffer, parser, tuple);
    (void)headBytes;
    if (ex.cancelled) co_return;
    if (headError) {
        // Made before the co_await: GCC 12 destroys a conditional's temporary twice inside one.
        std::string message = headFailureMessage(headError, port);
        co_await sink->send(PreviewTunnelFrame::error(id, std::move(message)));
        co_return;
    }

    PreviewHeaders pairs = foldedHeaders(parser.get());
    const int status = static_cast<int>(parser.get().result_int());
    if (!co_await sink->send(
            PreviewTunnelFrame::response(id, status, PreviewHeaderRules::responseHeaders(std::move(pairs), port))))
        co_return;

    std::optional<beast::error_code> failure;
    if (!co_await relayBody(ex, id, buffer, parser, *sink, failure)) co_return;
    if (failure) {
        co_await sink->send(PreviewTunnelFrame::error(id, failureMessage(*failure, port)));
        co_return;
    }
    if (ex.cancelled) co_return;
    co_await sink->send(PreviewTunnelFrame::end(id));
    beast::error_code ignored;
    ex.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

// One proxied WebSocket: a local client WebSocket, its messages relayed both ways.
struct LocalHTTPForwarder::Socket : std::enable_shared_from_this<Socket> {
    asio::strand<asio::any_io_executor> strand;
    websocket::stream<beast::tcp_stream> ws;
    std::int64_t id;
    std::atomic<bool> closed = false;
    bool open = false;                                // on the strand
    bool writing = false;                             // on the strand
    std::deque<std::pair<bool, std::string>> outbox;  // on the strand
    std::optional<websocket::close_reason> closeRequest;
    PreviewTask task;

    Socket(const asio::any_io_executor& executor, std::int64_t idValue)
        : strand(asio::make_strand(executor)), ws(strand), id(idValue) {}

    // From the phone: queued in order, written one at a time once the socket is open.
    void send(bool text, std::string payload) {
        asio::post(strand, [self = shared_from_this(), text, payload = std::move(payload)]() mutable {
            if (self->closed) return;
            self->outbox.emplace_back(text, std::move(payload));
            self->startWriting();
        });
    }
    void close(std::optional<int> code, std::optional<std::string> reason) {
        asio::post(strand, [self = shared_from_this(), code, reason = std::move(reason)] {
            if (self->closed.exchange(true)) return;
            // Codes that only report (no status, abnormal, TLS) are never sent in a close frame.
            int sendable = code.value_or(1000);
            if (sendable < 1000 || sendable == 1004 || sendable == 1005 || sendable == 1006 || sendable == 1015 ||
                sendable > 4999)
                sendable = 1000;
            websocket::close_reason r(static_cast<websocket::close_code>(sendable));
            if (reason) r.reason = *reason;
            if (!self->open) {
                self->task.cancel();
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws).socket().close(ignored);
                return;
            }
            self->closeRequest = r;
            self->startWriting();
        });
    }
    // Shutdown: no close handshake, no frame back.
    void abort() {
        closed = true;
        task.cancel();
        asio::post(strand, [self = shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().close(ignored);
        });
    }
    void startWriting() {
        if (writing || !open) return;
        writing = true;
        // Not awaited: it ends once the outbox is empty or the socket is closed under it, which abort() does.
        asio::co_spawn(strand, writeLoop(shared_from_this()), asio::detached);
    }
    static asio::awaitable<void> writeLoop(std::shared_ptr<Socket> self) {
        while (!self->outbox.empty() || self->closeRequest) {
            if (!self->outbox.empty()) {
                auto [text, payload] = std::move(self->outbox.front());
                self->outbox.pop_front();
                self->ws.text(text);
                auto [ec, n] = co_await self->ws.async_write(asio::buffer(payload), tuple);
                (void)n;
                if (ec) break;
                continue;
            }
            auto reason = *std::exchange(self->closeRequest, std::nullopt);
            self->outbox.clear();
            auto [ec] = co_await self->ws.async_close(reason, tuple);
            (void)ec;
            break;
        }
        self->writing = false;
    }
};

namespace {

asio::awaitable<void> proxySocket(std::shared_ptr<LocalHTTPForwarder::Socket> socket, std::string target,
                                  std::vector<std::pair<std::string, std::string>> fields, std::vector<std::string> protocols,
                                  std::int64_t port, std::shared_ptr<PreviewFrameSink> sink,
                                  std::shared_ptr<LocalHTTPForwarder::ConnectionLimit> limit, std::function<void()> onEnd) {
    auto& s = *socket;
    const std::int64_t id = s.id;
    co_await limit->acquire();
    LimitGuard guard{limit.get()};

    auto& stream = beast::get_lowest_layer(s.ws);
    beast::error_code ec = co_await connectLocal(stream, port);
    if (!ec && !s.closed) {
        const std::string offered = PreviewHeaderRules::webSocketProtocols(protocols);
        s.ws.set_option(websocket::stream_base::decorator([fields, offered](websocket::request_type& req) {
            for (const auto& [name, value] : fields) req.set(name, value);
            if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
        }));
        s.ws.read_message_max(PreviewTunnelFrame::maxChunkBytes);
        stream.expires_after(requestTimeout);
        websocket::response_type response;
        auto [handshakeError] = co_await s.ws.async_handshake(response, "localhost:" + portText(port), target, tuple);
        ec = handshakeError;
        if (!ec) {
            stream.expires_never();
            s.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            std::optional<std::string> chosen;
            auto protocol = response[http::field::sec_websocket_protocol];
            if (!protocol.empty()) chosen = std::string(protocol);
            if (s.closed || !co_await sink->send(PreviewTunnelFrame::webSocketAccept(id, std::move(chosen)))) {
                s.closed = true;
                beast::error_code ignored;
                stream.socket().close(ignored);
                onEnd();
                co_return;
            }
            s.open = true;
            s.startWriting();
        }
    }
    if (ec || !s.open) {
        if (!s.closed)
            co_await sink->send(
                PreviewTunnelFrame::webSocketClose(id, 1011, "无法连接本机 " + portText(port) + " 端口的 WebSocket"));
        s.closed = true;
        onEnd();
        co_return;
    }

    beast::flat_buffer message;
    for (;;) {
        message.clear();
        auto [readError, n] = co_await s.ws.async_read(message, tuple);
        (void)n;
        if (readError) {
            if (!s.closed.exchange(true)) {
                if (readError == websocket::error::closed) {
                    auto reason = s.ws.reason();
                    co_await sink->send(PreviewTunnelFrame::webSocketClose(
                        id, static_cast<int>(reason.code), std::string(reason.reason.data(), reason.reason.size())));
                } else if (readError == websocket::error::message_too_big) {
                    co_await sink->send(PreviewTunnelFrame::webSocketClose(id, 1009, "消息超过 256 KiB，无法经隧道转发"));
                } else {
                    co_await sink->send(PreviewTunnelFrame::webSocketClose(
                        id, 1011, "本机 " + portText(port) + " 端口的 WebSocket 连接中断了"));
                }
            }
            break;
        }
        if (s.closed) break;
        std::string payload = beast::buffers_to_string(message.data());
        if (!co_await sink->send(PreviewTunnelFrame::webSocketMessage(id, s.ws.got_text(), std::move(payload)))) {
            s.closed = true;
            beast::error_code ignored;
            stream.socket().close(ignored);
            break;
        }
    }
    onEnd();
}

asio::awaitable<void> sendAlone(std::shared_ptr<PreviewFrameSink> sink, PreviewTunnelFrame frame) {
    co_await sink->send(std::move(frame));
}

}  // namespace

LocalHTTPForwarder::LocalHTTPForwarder(const asio::any_io_executor& executor, std::int64_t port,
                                       std::shared_ptr<PreviewFrameSink> sink)
    : Actor(executor), executor_(executor), port_(port), sink_(std::move(sink)), limit_(std::make_shared<ConnectionLimit>()) {}

LocalHTTPForwarder::~LocalHTTPForwarder() = default;

std::shared_ptr<LocalHTTPForwarder> LocalHTTPForwarder::make(const asio::any_io_executor& executor, std::int64_t port,
                                                             std::shared_ptr<PreviewFrameSink> sink) {
    return std::make_shared<LocalHTTPForwarder>(executor, port, std::move(sink));
}

asio::awaitable<void> LocalHTTPForwarder::handle(PreviewTunnelFrame frame) { return onActor(handleHere(std::move(frame))); }
asio::awaitable<void> LocalHTTPForwarder::shutdown() { return onActor(shutdownHere()); }

void LocalHTTPForwarder::sendErrorLater(std::int64_t id, std::string message) {
    // One frame on its own: it holds only the sink, and nothing here waits for its delivery.
    asio::co_spawn(executor_, sendAlone(sink_, PreviewTunnelFrame::error(id, std::move(message))), asio::detached);
}

asio::awaitable<void> LocalHTTPForwarder::handleHere(PreviewTunnelFrame frame) {
    using Kind = PreviewTunnelFrame::Kind;
    if (isShutDown_) co_return;
    const auto id = frame.id;
    switch (frame.kind) {
    case Kind::request: {
        if (auto it = pending_.find(id); it != pending_.end()) {
            pendingBytes_ -= it->second.body.size();
            pending_.erase(it);
        }
        Pending request{id, std::move(frame.method), std::move(frame.path), std::move(frame.headers), {}};
        if (PreviewHeaderRules::expectsNoBody(request.method, request.headers)) {
            startExchange(std::move(request));
        } else {
            pending_[id] = std::move(request);
        }
        break;
    }
    case Kind::data: {
        auto it = pending_.find(id);
        if (it == pending_.end()) break;
        if (it->second.body.size() + frame.payload.size() > maxBodyBytes) {
            pendingBytes_ -= it->second.body.size();
            pending_.erase(it);
            sendErrorLater(id, "请求体超过 16 MiB");
            break;
        }
        if (pendingBytes_ + frame.payload.size() > maxPendingBodyBytes) {
            pendingBytes_ -= it->second.body.size();
            pending_.erase(it);
            sendErrorLater(id, "同时上传的请求体超过 64 MiB，请稍后再试");
            break;
        }
        pendingBytes_ += frame.payload.size();
        it->second.body += frame.payload;
        break;
    }
    case Kind::end: {
        auto it = pending_.find(id);
        if (it == pending_.end()) break;
        Pending request = std::move(it->second);
        pending_.erase(it);
        pendingBytes_ -= request.body.size();
        startExchange(std::move(request));
        break;
    }
    case Kind::abort: {
        if (auto it = pending_.find(id); it != pending_.end()) {
            pendingBytes_ -= it->second.body.size();
            pending_.erase(it);
        }
        if (auto it = exchanges_.find(id); it != exchanges_.end()) {
            auto exchange = it->second;
            exchanges_.erase(it);
            exchange->cancel();
        }
        break;
    }
    case Kind::webSocketOpen: openSocket(std::move(frame)); break;
    case Kind::webSocketMessage:
        if (auto it = sockets_.find(id); it != sockets_.end()) it->second->send(frame.text, std::move(frame.payload));
        break;
    case Kind::webSocketClose:
        if (auto it = sockets_.find(id); it != sockets_.end()) {
            auto socket = it->second;
            sockets_.erase(it);
            socket->close(frame.code, frame.reason);
        }
        break;
    case Kind::response:
    case Kind::error:
    case Kind::webSocketAccept: break;
    }
}

void LocalHTTPForwarder::startExchange(Pending request) {
    auto local = PreviewHeaderRules::makeLocalRequest(request.method, request.path, request.headers, std::move(request.body),
                                                      port_);
    if (!local) {
        sendErrorLater(request.id, "无法解析请求路径");
        return;
    }
    auto exchange = std::make_shared<Exchange>(executor_);
    if (auto it = exchanges_.find(request.id); it != exchanges_.end()) it->second->cancel();
    exchanges_[request.id] = exchange;
    exchange->task = PreviewTask::spawn(exchange->strand, "preview.forward",
                                        pump(exchange, request.id, std::move(*local), port_, sink_, limit_));
    // The pump's end removes the exchange, if it is still the current one for its id.
    // Not awaited: it ends with the pump, whose end shutdown() awaits, and holds the forwarder weakly.
    asio::co_spawn(executor_, watchExchangeEnd(exchange->task, weak_from_this(), request.id, exchange.get()), asio::detached);
}

asio::awaitable<void> LocalHTTPForwarder::watchExchangeEnd(PreviewTask task, std::weak_ptr<LocalHTTPForwarder> weak,
                                                           std::int64_t id, const Exchange* exchange) {
    co_await task.join();
    if (auto self = weak.lock()) self->postToActor([self, id, exchange] { self->removeExchange(id, exchange); });
}

void LocalHTTPForwarder::removeExchange(std::int64_t id, const Exchange* exchange) {
    auto it = exchanges_.find(id);
    if (it != exchanges_.end() && it->second.get() == exchange) exchanges_.erase(it);
}

void LocalHTTPForwarder::openSocket(PreviewTunnelFrame frame) {
    const auto id = frame.id;
    auto url = localhostURL("http", port_, frame.path);
    if (!url) {
        // One frame on its own: it holds only the sink, and nothing here waits for its delivery.
        asio::co_spawn(executor_, sendAlone(sink_, PreviewTunnelFrame::webSocketClose(id, 1011, "无法解析请求路径")),
                       asio::detached);
        return;
    }
    if (auto it = sockets_.find(id); it != sockets_.end()) it->second->abort();
    auto socket = std::make_shared<Socket>(executor_, id);
    sockets_[id] = socket;
    std::string target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;
    auto weak = weak_from_this();
    const Socket* key = socket.get();
    std::function<void()> onEnd = [weak, id, key] {
        if (auto self = weak.lock()) self->postToActor([self, id, key] { self->removeSocket(id, key); });
    };
    socket->task = PreviewTask::spawn(
        socket->strand, "preview.websocket",
        proxySocket(socket, std::move(target), PreviewHeaderRules::webSocketFields(frame.headers, port_),
                    std::move(frame.protocols), port_, sink_, limit_, std::move(onEnd)));
}

void LocalHTTPForwarder::removeSocket(std::int64_t id, const Socket* socket) {
    auto it = sockets_.find(id);
    if (it != sockets_.end() && it->second.get() == socket) sockets_.erase(it);
}

asio::awaitable<void> LocalHTTPForwarder::shutdownHere() {
    if (isShutDown_) co_return;
    isShutDown_ = true;
    pending_.clear();
    pendingBytes_ = 0;
    auto exchanges = std::exchange(exchanges_, {});
    for (auto& [id, exchange] : exchanges) exchange->cancel();
    auto sockets = std::exchange(sockets_, {});
    for (auto& [id, socket] : sockets) socket->abort();
    // Their ends are awaited so nothing of this connection outlives the shutdown.
    for (auto& [id, exchange] : exchanges) co_await exchange->task.join();
    for (auto& [id, socket] : sockets) co_await socket->task.join();
}

}  // namespace wendro
