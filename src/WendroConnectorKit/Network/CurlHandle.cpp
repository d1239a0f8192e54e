#include "WendroConnectorKit/Network/CurlHandle.hpp"

#include "WendroProtocol/RelayEnvironment.hpp"
#include "WendroConnectorKit/Network/TLSTrustRoots.hpp"

namespace wendro {

void configureCurlHandle(CURL* handle, const URL& url, const std::optional<std::string>& caFile) {
    curl_easy_setopt(handle, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    const std::optional<std::string> bundle = caFile ? caFile : TLSTrustRoots::chooseBundle(TLSTrustRoots::systemProbe());
    if (bundle) curl_easy_setopt(handle, CURLOPT_CAINFO, bundle->c_str());
    if (url.host && isLoopbackHost(*url.host)) curl_easy_setopt(handle, CURLOPT_PROXY, "");
}

}  // namespace wendro
