#pragma once

// The relay's preview calls: create a preview, delete it, and the address of its tunnel.

#include "WendroProtocol/RelayBodies.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct PreviewTunnelEndpoint {
    std::string url;
    std::map<std::string, std::string> headers;
    friend bool operator==(const PreviewTunnelEndpoint&, const PreviewTunnelEndpoint&) = default;
};

class PreviewRelayAPI {
public:
    virtual ~PreviewRelayAPI() = default;
    // The returned id obeys isValidPreviewId.
    virtual boost::asio::awaitable<PreviewCreateResponse> create(std::optional<std::string> title,
                                                                 RelayCredentials credentials) = 0;
    // A preview the relay no longer knows counts as deleted.
    virtual boost::asio::awaitable<void> remove(std::string previewId, RelayCredentials credentials) = 0;
    virtual PreviewTunnelEndpoint tunnelEndpoint(const std::string& previewId, const RelayCredentials& credentials) const = 0;
};

// 1 to 64 ASCII letters, digits, "-" and "_".
bool isValidPreviewId(std::string_view id);

// Over the host's relay REST client: protocol checks on every reply, RelayAPIError for any
// status the call does not expect, carrying the first 512 bytes of the body.
class RelayPreviewAPI final : public PreviewRelayAPI {
public:
    RelayPreviewAPI(URLSession& session, std::chrono::milliseconds timeout) : session_(&session), timeout_(timeout) {}

    boost::asio::awaitable<PreviewCreateResponse> create(std::optional<std::string> title,
                                                         RelayCredentials credentials) override;
    boost::asio::awaitable<void> remove(std::string previewId, RelayCredentials credentials) override;
    PreviewTunnelEndpoint tunnelEndpoint(const std::string& previewId, const RelayCredentials& credentials) const override;

private:
    URLSession* session_;
    std::chrono::milliseconds timeout_;
};

}  // namespace wendro
