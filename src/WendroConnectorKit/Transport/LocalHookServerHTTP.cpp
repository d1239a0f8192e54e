// HTTP/1.1 framing of the loopback server: reading one POST request, writing one response.
#include <charconv>
#include <string_view>

#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

namespace wendro {

namespace {

constexpr std::size_t maxHeadBytes = 16'384;

// Length of a Unicode space separator or tab at s[i], 0 when there is none.
std::size_t blankAt(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') return 1;
    auto rest = s.substr(i);
    if (rest.starts_with("\xC2\xA0")) return 2;                                    // U+00A0
    if (rest.starts_with("\xE1\x9A\x80")) return 3;                                // U+1680
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80') {
        unsigned char d = static_cast<unsigned char>(rest[2]);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xAF) return 3;                       // U+2000..200A, U+202F
    }
    if (rest.starts_with("\xE2\x81\x9F")) return 3;                                // U+205F
    if (rest.starts_with("\xE3\x80\x80")) return 3;                                // U+3000
    return 0;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = blankAt(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    // Trailing: walk back over UTF-8 sequences.
    for (;;) {
        bool trimmed = false;
        for (std::size_t n : {1u, 2u, 3u}) {
            if (s.size() >= n && blankAt(s, s.size() - n) == n) {
                s.remove_suffix(n);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) break;
    }
    return s;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
}

}  // namespace

std::optional<std::string> LocalHookServer::Request::header(std::string_view name) const {
    auto it = headers.find(asciiLower(name));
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
    std::string buffer;
    std::size_t headEnd = std::string::npos;
    bool lastComplete = false;
    while (headEnd == std::string::npos) {
        ReceivedChunk chunk = co_await transport.receiveChunk();
        if (chunk.data.empty()) throw BadRequest(400, "请求头不完整");
        std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        buffer += chunk.data;
        lastComplete = chunk.isComplete;
        headEnd = buffer.find("\r\n\r\n", from);
        if (headEnd != std::string::npos) break;
        if (buffer.size() > maxHeadBytes) throw BadRequest(431, "请求头过长");
        if (chunk.isComplete) throw BadRequest(400, "请求头不完整");
    }
    if (onHeadRead) onHeadRead();

    std::string head = utf8Replacing(std::string_view(buffer).substr(0, headEnd));
    std::vector<std::string_view> lines;
    {
        std::string_view rest(head);
        for (;;) {
            auto pos = rest.find("\r\n");
            lines.push_back(rest.substr(0, pos));
            if (pos == std::string_view::npos) break;
            rest.remove_prefix(pos + 2);
        }
    }

    Request request;
    {
        std::vector<std::string_view> pieces;
        std::string_view line = lines.front();
        for (;;) {
            auto pos = line.find(' ');
            pieces.push_back(line.substr(0, pos));
            if (pos == std::string_view::npos) break;
            line.remove_prefix(pos + 1);
        }
        if (pieces.size() != 3 || pieces[0].empty() || pieces[1].empty() || !pieces[2].starts_with("HTTP/"))
            throw BadRequest(400, "请求行无法解析");
        request.method = asciiUpper(pieces[0]);
        request.target = std::string(pieces[1]);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) throw BadRequest(400, "请求头无法解析");
        std::string name = asciiLower(trimBlanks(line.substr(0, colon)));
        if (name.empty()) throw BadRequest(400, "请求头无法解析");
        request.headers.insert_or_assign(std::move(name), std::string(trimBlanks(line.substr(colon + 1))));
    }
    if (request.method != "POST") throw BadRequest(405, "只支持 POST");
    auto lengthHeader = request.headers.find("content-length");
    std::optional<std::int64_t> length;
    if (lengthHeader != request.headers.end()) length = parseDecimal(lengthHeader->second);
    if (!length || *length < 0) throw BadRequest(400, "缺少或非法的 Content-Length");
    if (static_cast<std::uint64_t>(*length) > maxBodyBytes) throw BadRequest(413, "请求体过大");
    const auto wanted = static_cast<std::size_t>(*length);

    request.body = buffer.substr(headEnd + 4);
    buffer.clear();
    while (request.body.size() < wanted) {
        if (lastComplete) throw BadRequest(400, "请求体不完整");
        ReceivedChunk chunk = co_await transport.receiveChunk();
        if (chunk.data.empty()) throw BadRequest(400, "请求体不完整");
        request.body += chunk.data;
        lastComplete = chunk.isComplete;
    }
    request.body.resize(wanted);
    auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    co_return request;
}

}  // namespace wendro
