#include "WendroAgentCore/Previews/PreviewHeaders.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include <algorithm>
#include <array>

namespace wendro {

namespace {

bool isHopByHop(std::string_view lname) {
    static constexpr std::array<std::string_view, 6> names = {"connection", "keep-alive", "transfer-encoding",
                                                              "upgrade",    "te",         "trailer"};
    return std::find(names.begin(), names.end(), lname) != names.end();
}

bool isBodylessMethod(std::string_view method) {
    const std::string upper = [&] {
        std::string u(method);
        for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    return upper == "GET" || upper == "HEAD" || upper == "OPTIONS" || upper == "TRACE";
}

// The length of a white-space character (tab or Unicode Zs) at the front, else 0.
std::size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == '\t' || b == ' ') return 1;
    if (s.size() >= 2 && b == 0xC2 && static_cast<unsigned char>(s[1]) == 0xA0) return 2;  // U+00A0
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
        if (b == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000-200A, U+202F
        if (b == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
        if (b == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
    }
    return 0;
}

std::size_t spaceAtBack(std::string_view s) {
    for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(3)}) {
        if (s.size() >= n && spaceAtFront(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    while (std::size_t n = spaceAtFront(s)) s.remove_prefix(n);
    while (std::size_t n = spaceAtBack(s)) s.remove_suffix(n);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return UnicodeText::asciiLowercased(a) == UnicodeText::asciiLowercased(b);
}

// The characters of an HTTP token, which methods, field names, cookie names and WebSocket
// protocols are made of.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter); }

// The local request is written as it is: a line break in a field would end it early and start
// fields or a request of the sender's choosing.
bool isWritableField(const PreviewHeader& h) {
    return isToken(h.name) && h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

void setField(Fields& fields, std::string name, std::string value) {
    std::erase_if(fields, [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
    fields.emplace_back(std::move(name), std::move(value));
}

// The pass-through rules shared by plain requests and WebSocket upgrades.
Fields passThrough(const PreviewHeaders& headers, std::int64_t port, bool webSocket) {
    const auto tokens = PreviewHeaderRules::connectionTokens(headers);
    Fields fields;
    std::vector<std::string> cookies;
    bool origin = false;
    for (const auto& h : headers) {
        if (!isWritableField(h)) continue;
        const std::string lname = UnicodeText::asciiLowercased(h.name);
        if (lname.starts_with(':') || isHopByHop(lname) || lname.starts_with("proxy-") || tokens.count(lname)) continue;
        if (lname == "host" || lname == "content-length" || lname == "accept-encoding" || lname == "expect") continue;
        if (webSocket && lname.starts_with("sec-websocket-")) continue;
        if (lname == "cookie") {
            cookies.push_back(h.value);
            continue;
        }
        if (lname == "origin") {
            origin = true;
            continue;
        }
        auto existing = std::find_if(fields.begin(), fields.end(),
                                     [&](const auto& f) { return equalsIgnoringCase(f.first, h.name); });
        if (existing != fields.end()) {
            existing->second += "," + h.value;
        } else {
            fields.emplace_back(h.name, h.value);
        }
    }
    if (origin) setField(fields, "Origin", "http://localhost:" + std::to_string(port));
    if (!cookies.empty()) {
        std::string joined;
        for (const auto& c : cookies) joined += (joined.empty() ? "" : "; ") + c;
        setField(fields, "Cookie", std::move(joined));
    }
    if (!webSocket) setField(fields, "Accept-Encoding", "identity");
    setField(fields, "Host", "localhost:" + std::to_string(port));
    return fields;
}

}  // namespace

std::optional<std::string> LocalRequest::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (equalsIgnoringCase(n, name)) return v;
    return std::nullopt;
}

bool PreviewHeaderRules::expectsNoBody(std::string_view method, const PreviewHeaders& headers) {
    if (isBodylessMethod(method)) return true;
    return std::any_of(headers.begin(), headers.end(), [](const PreviewHeader& h) {
        return UnicodeText::asciiLowercased(h.name) == "content-length" && trimSpace(h.value) == "0";
    });
}

std::set<std::string> PreviewHeaderRules::connectionTokens(const PreviewHeaders& headers) {
    std::set<std::string> tokens;
    for (const auto& h : headers) {
        if (UnicodeText::asciiLowercased(h.name) != "connection") continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            piece = trimSpace(piece);
            if (!piece.empty()) tokens.insert(UnicodeText::asciiLowercased(piece));
        }
    }
    return tokens;
}

std::optional<LocalRequest> PreviewHeaderRules::makeLocalRequest(std::string_view method, std::string_view path,
                                                                 const PreviewHeaders& headers, std::string body,
                                                                 std::int64_t port) {
    if (!isToken(method)) return std::nullopt;
    auto url = localhostURL("http", port, path);
    if (!url) return std::nullopt;
    LocalRequest request;
    request.method = std::string(method);
    request.url = std::move(*url);
    request.fields = passThrough(headers, port, false);
    if (!isBodylessMethod(method)) request.body = std::move(body);
    return request;
}

std::vector<std::pair<std::string, std::string>> PreviewHeaderRules::webSocketFields(const PreviewHeaders& headers,
                                                                                     std::int64_t port) {
    return passThrough(headers, port, true);
}

std::string PreviewHeaderRules::webSocketProtocols(const std::vector<std::string>& protocols) {
    std::string offered;
    for (const auto& p : protocols)
        if (isToken(p)) offered += (offered.empty() ? "" : ", ") + p;
    return offered;
}

PreviewHeaders PreviewHeaderRules::responseHeaders(PreviewHeaders pairs, std::int64_t port) {
    std::stable_sort(pairs.begin(), pairs.end(), [](const PreviewHeader& a, const PreviewHeader& b) {
        return UnicodeText::asciiLowercased(a.name) < UnicodeText::asciiLowercased(b.name);
    });
    return filterResponseHeaders(pairs, port);
}

PreviewHeaders PreviewHeaderRules::filterResponseHeaders(const PreviewHeaders& pairs, std::int64_t port) {
    const auto tokens = connectionTokens(pairs);
    PreviewHeaders out;
    for (const auto& h : pairs) {
        const std::string lname = UnicodeText::asciiLowercased(h.name);
        if (isHopByHop(lname) || lname.starts_with("proxy-") || tokens.count(lname)) continue;
        if (lname == "content-encoding" || lname == "content-length") continue;
        if (lname == "set-cookie") {
            for (auto& cookie : splitSetCookie(h.value)) out.push_back({"set-cookie", std::move(cookie)});
        } else if (lname == "location") {
            out.push_back({"location", rewriteLocation(h.value, port)});
        } else {
            out.push_back({lname, h.value});
        }
    }
    return out;
}

std::vector<std::string> PreviewHeaderRules::splitSetCookie(std::string_view value) {
    std::vector<std::string> cookies;
    std::string current;
    auto flush = [&] {
        auto t = trimSpace(current);
        if (!t.empty()) cookies.emplace_back(t);
        current.clear();
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == ',' && startsCookiePair(value, i + 1)) {
            flush();
        } else {
            current += value[i];
        }
    }
    flush();
    return cookies;
}

bool PreviewHeaderRules::startsCookiePair(std::string_view value, std::size_t index) {
    while (index < value.size() && (value[index] == ' ' || value[index] == '\t')) ++index;
    if (index >= value.size()) return false;
    const std::size_t start = index;
    while (index < value.size() && isTokenCharacter(value[index])) ++index;
    return index > start && index < value.size() && value[index] == '=';
}

std::string PreviewHeaderRules::rewriteLocation(std::string_view value, std::int64_t port) {
    for (std::string_view host : {"localhost", "127.0.0.1", "[::1]"}) {
        const std::string prefix = "http://" + std::string(host) + ":" + std::to_string(port);
        if (value.size() < prefix.size() || UnicodeText::asciiLowercased(value.substr(0, prefix.size())) != prefix) continue;
        const std::string_view rest = value.substr(prefix.size());
        if (rest.empty()) return "/";
        if (rest.front() == '/') return std::string(rest);
        if (rest.front() == '?' || rest.front() == '#') return "/" + std::string(rest);
    }
    return std::string(value);
}

}  // namespace wendro
