#include "WendroAgentCore/HostRelayAPIClient.hpp"

namespace wendro {

// The credentials live in each coroutine's frame, so the reference RelayAPI takes stays valid.
asio::awaitable<AgentInviteResponse> HostRelayAPIClient::invite(RelayCredentials credentials) {
    co_return co_await api_.invite(credentials);
}

asio::awaitable<void> HostRelayAPIClient::revokePair(RelayCredentials credentials) {
    auto headers = credentials.authHeaders();
    co_await api_.revokePair(std::move(headers));
}

asio::awaitable<AgentDevicesResponse> HostRelayAPIClient::devices(RelayCredentials credentials) {
    co_return co_await api_.devices(credentials);
}

asio::awaitable<void> HostRelayAPIClient::removeClient(std::string clientId, RelayCredentials credentials) {
    co_await api_.removeClient(std::move(clientId), credentials);
}

}  // namespace wendro
