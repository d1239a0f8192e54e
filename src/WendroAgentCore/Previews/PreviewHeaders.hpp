#pragma once

// How a phone's request through a tunnel becomes a request to the local server, and how the
// local server's response headers become the headers sent back.

#include "WendroProtocol/PreviewTunnelFrame.hpp"
#include "WendroProtocol/URL.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

struct LocalRequest {
    std::string method;  // as the phone sent it
    URL url;             // http://localhost:<port><path>
    // Fields in order, one of each name (compared without regard to case).
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> body;
    std::chrono::seconds timeout{60};

    std::optional<std::string> field(std::string_view name) const;
};

struct PreviewHeaderRules {
    // "GET", "HEAD", "OPTIONS" and "TRACE" (any case), or a "content-length" of "0".
    static bool expectsNoBody(std::string_view method, const PreviewHeaders& headers);
    // None when the path does not make a URL on localhost:<port> or the method is no HTTP token.
    // Fields that could not be written as they are (a name that is no token, a line break or NUL in
    // the value) are dropped.
    static std::optional<LocalRequest> makeLocalRequest(std::string_view method, std::string_view path,
                                                        const PreviewHeaders& headers, std::string body, std::int64_t port);
    // The headers of a local WebSocket upgrade: the request rules without body fields, and
    // without the phone's own WebSocket handshake fields (the local client makes its own).
    static std::vector<std::pair<std::string, std::string>> webSocketFields(const PreviewHeaders& headers, std::int64_t port);
    // The "sec-websocket-protocol" value the local upgrade offers, of the protocols that are HTTP
    // tokens; empty for none.
    static std::string webSocketProtocols(const std::vector<std::string>& protocols);
    // Lower-case names listed in the "connection" headers.
    static std::set<std::string> connectionTokens(const PreviewHeaders& headers);
    // `pairs` one per name (repeated fields folded with ", "): sorted by lower-case name, stable.
    static PreviewHeaders responseHeaders(PreviewHeaders pairs, std::int64_t port);
    static PreviewHeaders filterResponseHeaders(const PreviewHeaders& pairs, std::int64_t port);
    static std::vector<std::string> splitSetCookie(std::string_view value);
    static bool startsCookiePair(std::string_view value, std::size_t index);
    static std::string rewriteLocation(std::string_view value, std::int64_t port);
};

}  // namespace wendro
