#pragma once

// The relay REST calls the agent host makes, for one relay base URL. The relay client's REST
// client serves them; tests give a scripted relay. Failures: RelayAPIError for a refused call,
// ProtocolIncompatibility for a version mismatch, any other exception for transfer errors.

#include "WendroProtocol/RelayBodies.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace wendro {

namespace asio = boost::asio;

class HostRelayAPI {
public:
    virtual ~HostRelayAPI() = default;
    // POST agent/register, no auth.
    virtual asio::awaitable<AgentRegisterResponse> registerAgent() = 0;
    // POST agent/invite with the agent's auth headers.
    virtual asio::awaitable<AgentInviteResponse> invite(RelayCredentials credentials) = 0;
    // POST pair/revoke.
    virtual asio::awaitable<void> revokePair(RelayCredentials credentials) = 0;
    // GET agent/devices.
    virtual asio::awaitable<AgentDevicesResponse> devices(RelayCredentials credentials) = 0;
    // DELETE pair/clients/<id>.
    virtual asio::awaitable<void> removeClient(std::string clientId, RelayCredentials credentials) = 0;
};

}  // namespace wendro
