// HTTP/1.1 framing of the loopback server: reading one POST request with Beast's parser, writing one
// response. The only file of the server that includes Beast.
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <string_view>

namespace wendro {

namespace {

constexpr std::size_t maxHeadBytes = 16'384;

namespace http = boost::beast::http;

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The parser's verdict as the answer a peer gets.
LocalHookServer::BadRequest refusal(const boost::system::error_code& ec) {
    using BadRequest = LocalHookServer::BadRequest;
    if (ec == http::error::header_limit) return BadRequest(431, "请求头过长");
    if (ec == http::error::body_limit) return BadRequest(413, "请求体过大");
    if (ec == http::error::bad_method || ec == http::error::bad_target || ec == http::error::bad_version)
        return BadRequest(400, "请求行无法解析");
    if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length)
        return BadRequest(400, "缺少或非法的 Content-Length");
    return BadRequest(400, "请求头无法解析");
}

// Exactly one Content-Length field of decimal digits only (no sign, no list of equal values).
bool hasOneDecimalContentLength(const http::request<http::string_body>& message) {
    if (message.count(http::field::content_length) != 1) return false;
    auto value = message[http::field::content_length];
    return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> LocalHookServer::Request::header(std::string_view name) const {
    auto it = headers.find(UnicodeText::asciiLowercased(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::string LocalHookServer::Request::bodyText() const { return utf8Replacing(body); }

LocalHookServer::Response LocalHookServer::Response::json(std::string body) {
    return Response{200, "application/json", std::move(body)};
}

LocalHookServer::Response LocalHookServer::Response::text(int status, std::string_view text) {
    return Response{status, "text/plain; charset=utf-8", std::string(text)};
}

const LocalHookServer::Response& LocalHookServer::Response::noContent() {
    static const Response r{204, std::nullopt, {}};
    return r;
}

const LocalHookServer::Response& LocalHookServer::Response::forbidden() {
    static const Response r{403, std::nullopt, {}};
    return r;
}

const LocalHookServer::Response& LocalHookServer::Response::unavailable() {
    static const Response r{503, std::nullopt, {}};
    return r;
}

std::string LocalHookServer::Response::serialized() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + HTTPReasonPhrase(status) + "\r\n";
    if (status != 204) {
        if (contentType) out += "Content-Type: " + *contentType + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (status != 204) out += body;
    return out;
}

std::string HTTPReasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 400 ? "OK" : "Error";
    }
}

boost::asio::awaitable<LocalHookServer::Request> LocalHookServer::readRequest(HookTransport& transport,
                                                                              std::size_t maxBodyBytes,
                                                                              const std::function<void()>& onHeadRead) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(maxHeadBytes));
    parser.body_limit(maxBodyBytes);
    // Bytes received and not yet taken by the parser; the parser takes only whole lines of the head.
    std::string pending;
    bool ended = false;  // the peer sent everything it will send
    boost::system::error_code ec;
    // Gives the parser what it can take; false when it took nothing.
    auto feed = [&] {
        std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        return used > 0;
    };
    while (!parser.is_header_done()) {
        if (ended) throw BadRequest(400, "请求头不完整");
        ReceivedChunk chunk = co_await transport.receiveChunk();
        if (chunk.data.empty()) throw BadRequest(400, "请求头不完整");
        pending += chunk.data;
        ended = chunk.isComplete;
        while (feed() && !ec && !parser.is_header_done() && !pending.empty()) {
        }
        if (ec == http::error::need_more) ec = {};
        if (ec) throw refusal(ec);
    }
    if (onHeadRead) onHeadRead();

    const auto& head = parser.get();
    Request request;
    request.method = asciiUpper(head.method_string());
    request.target = utf8Replacing(head.target());
    for (const auto& field : head)
        request.headers.insert_or_assign(UnicodeText::asciiLowercased(field.name_string()), utf8Replacing(field.value()));
    if (request.method != "POST") throw BadRequest(405, "只支持 POST");
    if (!parser.content_length() || !hasOneDecimalContentLength(head)) throw BadRequest(400, "缺少或非法的 Content-Length");
    if (*parser.content_length() > maxBodyBytes) throw BadRequest(413, "请求体过大");

    parser.eager(true);
    for (;;) {
        while (!ec && !parser.is_done() && !pending.empty() && feed()) {
        }
        if (ec == http::error::need_more) ec = {};
        if (ec) throw refusal(ec);
        if (parser.is_done()) break;
        if (ended) throw BadRequest(400, "请求体不完整");
        ReceivedChunk chunk = co_await transport.receiveChunk();
        if (chunk.data.empty()) throw BadRequest(400, "请求体不完整");
        pending += chunk.data;
        ended = chunk.isComplete;
    }
    request.body = std::move(parser.get().body());
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    co_return request;
}

}  // namespace wendro
