#include "WendroProtocol/RelayEnvironment.hpp"

#include "WendroProtocol/UnicodeText.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <arpa/inet.h>

namespace wendro {
namespace {

URL builtIn(std::string_view text) {
    auto url = URL::parse(text);
    if (!url || !url->host) std::abort();  // the constants are ours; a bad one is a build fault
    return *url;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    std::string h = UnicodeText::asciiLowercased(host);
    if (h == "localhost" || h == "localhost.") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

RelayEnvironment::RelayEnvironment(const URL& url) : kind_(Kind::custom), url_(url) {
    bool defaultPort = true;
    if (url.port) defaultPort = *url.port == (UnicodeText::asciiLowercased(url.scheme) == "http" ? 80 : 443);
    if (!defaultPort || !url.host) return;
    std::string host = UnicodeText::asciiLowercased(*url.host);
    if (host == *builtIn(RelayEndpoint::production).host) {
        kind_ = Kind::production;
        url_.reset();
    } else if (host == *builtIn(RelayEndpoint::test).host) {
        kind_ = Kind::test;
        url_.reset();
    }
}

std::optional<std::string_view> RelayEnvironment::refusal(std::string_view text) {
    if (carriesCredentials(text)) return credentialsRefusal;
    if (!parseRelayURL(text)) return "这不是一个有效的 http(s) 地址";
    if (URL::parse(UnicodeText::trimmed(text))->fragment) return "Relay 地址里不能带 # 和它后面的部分：去掉它们再试";
    return std::nullopt;
}

bool RelayEnvironment::carriesCredentials(std::string_view text) {
    const auto url = URL::parse(UnicodeText::trimmed(text));
    return url && url->user.has_value();
}

std::optional<RelayEnvironment> RelayEnvironment::parseRelayURL(std::string_view text) {
    auto url = URL::parse(UnicodeText::trimmed(text));
    if (!url || !url->host || url->host->empty() || url->user) return std::nullopt;
    std::string scheme = UnicodeText::asciiLowercased(url->scheme);
    if (scheme == "http") {
        if (!isLoopbackHost(*url->host)) return std::nullopt;
    } else if (scheme != "https") {
        return std::nullopt;
    }
    return RelayEnvironment(*url);
}

URL RelayEnvironment::baseURL() const {
    switch (kind_) {
    case Kind::production: return builtIn(RelayEndpoint::production);
    case Kind::test: return builtIn(RelayEndpoint::test);
    case Kind::custom: break;
    }
    return *url_;
}

}  // namespace wendro
