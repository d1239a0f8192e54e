// The WebSocket client on Beast: parses the URL and picks the plain or the TLS stream, each built in a
// file of its own (BeastWebSocketPlain.cpp, BeastWebSocketTLS.cpp).
#include "WendroConnectorKit/Network/BeastWebSocketTransport.hpp"

#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/BeastWebSocketConnection.hpp"
#include "WendroConnectorKit/Network/CurlHandle.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <curl/curl.h>

#include <arpa/inet.h>

namespace wendro {

namespace asio = boost::asio;

namespace beastws {

namespace {

std::optional<Target> parseTarget(const std::string& text) {
    auto url = URL::parse(text);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    const std::string scheme = UnicodeText::asciiLowercased(url->scheme);
    if (scheme != "ws" && scheme != "wss") return std::nullopt;
    Target t;
    t.url = text;
    t.secure = scheme == "wss";
    t.host = *url->host;
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = static_cast<std::uint16_t>(url->port.value_or(t.secure ? 443 : 80));
    t.hostHeader = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (url->port) t.hostHeader += ":" + std::to_string(*url->port);
    t.requestTarget = url->path.empty() ? "/" : url->path;
    if (url->query) t.requestTarget += "?" + *url->query;
    in6_addr scratch{};
    t.ipLiteral = ::inet_pton(AF_INET, t.host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, t.host.c_str(), &scratch) == 1;
    return t;
}

// The http(s) form of the URL answers with the status that the upgrade could not tell. Headers go to
// this same URL only: redirects are not followed.
std::optional<int> probeStatus(const std::string& url, const std::map<std::string, std::string>& headers,
                               const std::optional<std::string>& caFile) {
    std::string probe = url;
    auto colon = probe.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string scheme = UnicodeText::asciiLowercased(probe.substr(0, colon));
    probe = (scheme == "ws" ? "http" : "https") + probe.substr(colon);
    const auto parsed = URL::parse(probe);
    if (!parsed) return std::nullopt;
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    configureCurlHandle(curl, *parsed, caFile);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    std::optional<int> status;
    if (curl_easy_perform(curl) == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (code > 0) status = static_cast<int>(code);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return status;
}

}  // namespace

asio::awaitable<std::optional<int>> probeStatusInBackground(std::string url, std::map<std::string, std::string> headers,
                                                            std::optional<std::string> caFile) {
    // The caller awaits its probe; never destroyed, as the process may end during one.
    static auto* probes = new BlockingPool(2);
    auto probe = [url = std::move(url), headers = std::move(headers), caFile = std::move(caFile)] {
        return probeStatus(url, headers, caFile);
    };
    co_return co_await probes->run(std::move(probe));
}

}  // namespace beastws

BeastWebSocketTransport::BeastWebSocketTransport(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

asio::awaitable<std::shared_ptr<WebSocketConnection>> BeastWebSocketTransport::connect(
    std::string url, std::map<std::string, std::string> headers) {
    auto target = beastws::parseTarget(url);
    if (!target) throw WebSocketHandshakeFailed(std::nullopt, std::make_exception_ptr(URLError(URLError::badURL)));
    auto strand = asio::make_strand(executor_);
    if (options_.onCallersStrand) {
        const asio::any_io_executor caller = co_await asio::this_coro::executor;
        using Strand = asio::strand<asio::any_io_executor>;
        if (const auto* own = caller.target<Strand>(); own && own->get_inner_executor() == executor_) strand = *own;
    }
    if (!target->secure) co_return co_await beastws::openPlain(strand, options_, std::move(*target), std::move(headers));
    co_return co_await beastws::openTLS(strand, options_, std::move(*target), std::move(headers));
}

}  // namespace wendro
