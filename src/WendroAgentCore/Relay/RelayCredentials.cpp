#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolVersion.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"

#include <algorithm>

namespace wendro {

namespace {

std::string rebuild(const URL& u, std::string_view scheme, std::string_view path) {
    std::string text(scheme);
    text += ':';
    if (u.host) {
        text += "//";
        if (u.user) {
            text += *u.user;
            text += '@';
        }
        bool ipv6 = u.host->find(':') != std::string::npos;
        if (ipv6) text += '[';
        text += *u.host;
        if (ipv6) text += ']';
        if (u.port) {
            text += ':';
            text += std::to_string(*u.port);
        }
    }
    text += path;
    if (u.query) {
        text += '?';
        text += *u.query;
    }
    if (u.fragment) {
        text += '#';
        text += *u.fragment;
    }
    return text;
}

std::optional<Crypto::Key32> key32(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto bytes = Base64URL::decode(*text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Crypto::Key32 key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

URL appendingPathComponents(const URL& base, std::initializer_list<std::string_view> components) {
    std::string path = base.path;
    for (std::string_view c : components) {
        if (path.empty() || path.back() != '/') path += '/';
        path += c;
    }
    auto url = URL::parse(rebuild(base, base.scheme, path));
    // Components come from this program or are percent-encoded, so the text parses again.
    return url ? *url : base;
}

std::optional<URL> replacingScheme(const URL& url, std::string_view scheme) {
    return URL::parse(rebuild(url, scheme, url.path));
}

void RelayCredentials::toJSON(Encoder& e) const {
    e.field("relayURL", relayURL.text);
    e.field("agentId", agentId);
    e.field("agentToken", agentToken);
    e.field("pairId", pairId);
    e.field("pairKey", pairKey);
    e.field("offerKey", offerKey);
}

RelayCredentials RelayCredentials::fromJSON(const Decoder& d) {
    RelayCredentials c;
    std::string url;
    d.required("relayURL", url);
    auto parsed = URL::parse(url);
    if (!parsed) d.dataError("relayURL", "Invalid URL string.");
    c.relayURL = std::move(*parsed);
    d.required("agentId", c.agentId);
    d.required("agentToken", c.agentToken);
    d.optional("pairId", c.pairId);
    d.optional("pairKey", c.pairKey);
    d.optional("offerKey", c.offerKey);
    return c;
}

std::map<std::string, std::string> RelayCredentials::authHeaders() const {
    std::map<std::string, std::string> headers;
    headers["Authorization"] = "Bearer " + agentToken;
    headers["X-Agent-Id"] = agentId;
    for (auto& [key, value] : ProtocolVersion::headers()) headers.emplace(key, value);
    // A stored hint that no relay would have issued is not sent: it could only get requests refused.
    if (pairId && isUsablePairId(*pairId)) headers["X-Pair-Hint"] = *pairId;
    return headers;
}

bool RelayCredentials::isUsablePairId(std::string_view id) {
    if (id.empty() || id.size() > maxPairIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

std::optional<URL> RelayCredentials::relaySessionURL() const {
    if (!relayURL.host || relayURL.host->empty()) return std::nullopt;
    URL ws = appendingPathComponents(relayURL, {"agent", "ws"});
    return replacingScheme(ws, relayURL.scheme == "http" ? "ws" : "wss");
}

std::optional<Crypto::Key32> RelayCredentials::pairKeyBytes() const { return key32(pairKey); }

std::optional<Crypto::Key32> RelayCredentials::offerPrivateKey() const { return key32(offerKey); }

RelayCredentials RelayCredentials::withNewOfferKey() const {
    RelayCredentials copy = *this;
    auto pair = Crypto::x25519Generate();
    copy.offerKey = Base64URL::encode(pair.privateKey);
    return copy;
}

RelayCredentials RelayCredentials::adoptingPairKey(const Crypto::Key32& key) const {
    RelayCredentials copy = *this;
    copy.pairKey = Base64URL::encode(key);
    copy.offerKey.reset();
    return copy;
}

}  // namespace wendro
