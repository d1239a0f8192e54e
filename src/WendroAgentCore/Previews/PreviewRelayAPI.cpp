#include "WendroAgentCore/Previews/PreviewRelayAPI.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolVersion.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <algorithm>

namespace wendro {

namespace {

constexpr std::size_t errorBodyBytes = 512;

RelayAPIError refused(const URLResponse& reply) {
    return RelayAPIError(reply.status, utf8Replacing(std::string_view(reply.body).substr(0, errorBodyBytes)));
}

boost::asio::awaitable<URLResponse> send(URLSession& session, std::string method, URL url, std::optional<std::string> body,
                                         const RelayCredentials& credentials, std::chrono::milliseconds timeout) {
    URLRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeout = timeout;
    request.headers = credentials.authHeaders();
    if (body) {
        request.body = std::move(body);
        request.headers["Content-Type"] = "application/json";
    }
    URLResponse reply = co_await session.data(std::move(request));
    auto verdict = ProtocolVersion::classify(reply.status, reply.header(ProtocolVersion::headerName),
                                             ProtocolVersion::minimumRelayVersion);
    if (verdict) throw ProtocolIncompatibilityError(*verdict);
    co_return reply;
}

}  // namespace

bool isValidPreviewId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

boost::asio::awaitable<PreviewCreateResponse> RelayPreviewAPI::create(std::optional<std::string> title,
                                                                      RelayCredentials credentials) {
    std::string body = ProtocolJSON::encode(PreviewCreateRequest{std::move(title)});
    URL url = appendingPathComponents(credentials.relayURL, {"agent", "previews"});
    URLResponse reply = co_await send(*session_, "POST", std::move(url), std::move(body), credentials, timeout_);
    if (reply.status != 201) throw refused(reply);
    auto created = ProtocolJSON::decode<PreviewCreateResponse>(reply.body);
    if (!isValidPreviewId(created.previewId)) throw RelayAPIError(201, "invalid previewId");
    co_return created;
}

boost::asio::awaitable<void> RelayPreviewAPI::remove(std::string previewId, RelayCredentials credentials) {
    if (!isValidPreviewId(previewId)) co_return;
    URL url = appendingPathComponents(credentials.relayURL, {"agent", "previews", previewId});
    URLResponse reply = co_await send(*session_, "DELETE", std::move(url), std::nullopt, credentials, timeout_);
    if (reply.status != 200 && reply.status != 204 && reply.status != 404) throw refused(reply);
}

PreviewTunnelEndpoint RelayPreviewAPI::tunnelEndpoint(const std::string& previewId, const RelayCredentials& credentials) const {
    URL url = appendingPathComponents(credentials.relayURL, {"agent", "previews", previewId, "tunnel"});
    auto ws = replacingScheme(url, credentials.relayURL.scheme == "http" ? "ws" : "wss");
    return {ws ? ws->text : url.text, credentials.authHeaders()};
}

}  // namespace wendro
