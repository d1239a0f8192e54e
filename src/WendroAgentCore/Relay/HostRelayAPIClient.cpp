#include "WendroAgentCore/Relay/HostRelayAPIClient.hpp"

#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

namespace wendro {

// The host's contract names a version mismatch by the bare verdict; RelayAPI throws it wrapped
// in an exception type.
#define WENDRO_VERDICT_AS_HOST_EXPECTS(statement)         \
    try {                                                 \
        statement;                                        \
    } catch (const ProtocolIncompatibilityError& error) { \
        throw error.verdict;                              \
    }

asio::awaitable<AgentRegisterResponse> HostRelayAPIClient::registerAgent(){
    WENDRO_VERDICT_AS_HOST_EXPECTS(co_return co_await api_.registerAgent())}

// The credentials live in each coroutine's frame.
asio::awaitable<AgentInviteResponse> HostRelayAPIClient::invite(RelayCredentials credentials){
    WENDRO_VERDICT_AS_HOST_EXPECTS(co_return co_await api_.invite(credentials))}

asio::awaitable<void> HostRelayAPIClient::revokePair(RelayCredentials credentials) {
    auto headers = credentials.authHeaders();
    WENDRO_VERDICT_AS_HOST_EXPECTS(co_await api_.revokePair(std::move(headers)))
}

asio::awaitable<AgentDevicesResponse> HostRelayAPIClient::devices(RelayCredentials credentials){
    WENDRO_VERDICT_AS_HOST_EXPECTS(co_return co_await api_.devices(credentials))}

asio::awaitable<void> HostRelayAPIClient::removeClient(std::string clientId, RelayCredentials credentials) {
    WENDRO_VERDICT_AS_HOST_EXPECTS(co_await api_.removeClient(std::move(clientId), credentials))
}

#undef WENDRO_VERDICT_AS_HOST_EXPECTS

}  // namespace wendro
