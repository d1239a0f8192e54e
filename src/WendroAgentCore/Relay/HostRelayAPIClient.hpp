#pragma once

// The agent host's relay REST calls served by RelayAPI. A refused protocol version reaches the
// host as the bare ProtocolIncompatibility its interface names.

#include "WendroAgentCore/Relay/HostRelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"

namespace wendro {

class HostRelayAPIClient final : public HostRelayAPI {
public:
    // `session` must outlive this object (the shared uncached session does).
    HostRelayAPIClient(URL baseURL, URLSession& session) : api_(std::move(baseURL), session) {}

    asio::awaitable<AgentRegisterResponse> registerAgent() override;
    asio::awaitable<AgentInviteResponse> invite(RelayCredentials credentials) override;
    asio::awaitable<void> revokePair(RelayCredentials credentials) override;
    asio::awaitable<AgentDevicesResponse> devices(RelayCredentials credentials) override;
    asio::awaitable<void> removeClient(std::string clientId, RelayCredentials credentials) override;

    const RelayAPI& api() const { return api_; }

private:
    RelayAPI api_;
};

}  // namespace wendro
