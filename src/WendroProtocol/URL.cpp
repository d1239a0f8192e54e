#include "WendroProtocol/URL.hpp"

#include <cctype>

namespace wendro {

namespace {

void appendPercentEscape(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0x0F];
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

}  // namespace

std::string URL::percentEncoded(std::string_view text, std::string_view alsoKept) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c) || alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            appendPercentEscape(out, c);
        }
    }
    return out;
}

std::optional<std::string> URL::percentDecoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> URL::queryItems(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> items;
    if (query.empty()) return items;
    std::size_t start = 0;
    for (;;) {
        const auto amp = query.find('&', start);
        const std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto equals = item.find('=');
        auto name = percentDecoded(item.substr(0, equals));
        auto value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                      : percentDecoded(item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        items.emplace_back(std::move(*name), std::move(*value));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return items;
}

std::string URL::percentEscaping(std::string_view text, std::string_view escaped) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (escaped.find(static_cast<char>(c)) != std::string_view::npos) {
            appendPercentEscape(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<URL> URL::parse(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    URL url;
    url.text = std::string(text);

    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            url.user = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority, portPart;
        bool hasPort = false;
        if (authority.starts_with('[')) {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portPart = after.substr(1);
            }
        } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
            hostPart = authority.substr(0, c);
            hasPort = true;
            portPart = authority.substr(c + 1);
        }
        if (hasPort && !portPart.empty()) {
            if (portPart.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portPart) {
                if (c < '0' || c > '9') return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port = port;
        }
        url.host = std::string(hostPart);
    } else {
        url.path = std::string(rest);
    }
    return url;
}

}  // namespace wendro
