#pragma once

// The agent host's relay REST calls served by RelayAPI.

#include "WendroAgentCore/HostRelayAPI.hpp"
#include "WendroAgentCore/RelayAPI.hpp"

namespace wendro {

class HostRelayAPIClient final : public HostRelayAPI {
public:
    // `session` must outlive this object (the shared uncached session does).
    HostRelayAPIClient(URL baseURL, URLSession& session) : api_(std::move(baseURL), session) {}

    asio::awaitable<AgentRegisterResponse> registerAgent() override { return api_.registerAgent(); }
    asio::awaitable<AgentInviteResponse> invite(RelayCredentials credentials) override;
    asio::awaitable<void> revokePair(RelayCredentials credentials) override;
    asio::awaitable<AgentDevicesResponse> devices(RelayCredentials credentials) override;
    asio::awaitable<void> removeClient(std::string clientId, RelayCredentials credentials) override;

    const RelayAPI& api() const { return api_; }

private:
    RelayAPI api_;
};

}  // namespace wendro
