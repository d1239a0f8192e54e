#pragma once

#include "WendroProtocol/URL.hpp"

#include <curl/curl.h>

#include <optional>
#include <string>

namespace wendro {

// The options every libcurl transfer of this program starts from: `url`, http and https only, no
// redirects, no signals, the trust roots the WebSocket connections use (TLSTrustRoots: SSL_CERT_FILE
// or a bundle found on the system; `caFile` in their place when given), and no proxy for a loopback
// host, so a local peer is reached directly whatever the proxy settings say.
void configureCurlHandle(CURL* handle, const URL& url, const std::optional<std::string>& caFile = std::nullopt);

}  // namespace wendro
