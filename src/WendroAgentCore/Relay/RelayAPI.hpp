#pragma once

// The client of the relay's REST interface. It adds the protocol version to every request,
// checks the relay's version on every reply, seals artifacts and opens phone uploads under the
// pair key. It keeps no state, never retries and logs nothing.

#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroProtocol/Sealing/SealedCommand.hpp"
#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

struct RelayResponse {
    int status = 0;
    std::string body{};
    std::optional<std::string> contentType{};
};

struct FetchedUpload {
    Bytes bytes{};
    std::string contentType{};
};

class RelayAPI {
public:
    static constexpr std::size_t jsonReplyLimit = 1 << 20;
    // The relay keeps at most 10 MiB of plaintext; its envelope adds the sealing overhead.
    static constexpr std::size_t uploadReplyLimit = (10u << 20) + 1 + 12 + 16;

    // `session` must outlive every request of this value and its copies. Arguments are taken by
    // value so that a request may be awaited after its caller's temporaries are gone.
    RelayAPI(URL baseURLValue, URLSession& sessionValue) : baseURL(std::move(baseURLValue)), session(&sessionValue) {}

    URL baseURL;
    URLSession* session;

    // POST agent/register; `register` itself is a keyword.
    boost::asio::awaitable<AgentRegisterResponse> registerAgent() const;
    boost::asio::awaitable<AgentInviteResponse> invite(RelayCredentials credentials) const;
    boost::asio::awaitable<AgentDevicesResponse> devices(RelayCredentials credentials) const;
    boost::asio::awaitable<void> removeClient(std::string clientId, RelayCredentials credentials) const;
    boost::asio::awaitable<void> revokePair(std::map<std::string, std::string> headers) const;
    boost::asio::awaitable<FetchedUpload> fetchUpload(std::string uploadId, RelayCredentials credentials) const;
    boost::asio::awaitable<ArtifactUploadResponse> uploadArtifact(Bytes bytes, std::string artifactId,
                                                                  RelayCredentials credentials) const;

    // The phone's side of the interface.
    static std::map<std::string, std::string> clientHeaders(const std::string& clientToken, const std::string& pairId);
    static std::map<std::string, std::string> agentTokenHeaders(const std::string& agentToken, const std::string& agentId);
    boost::asio::awaitable<PairClaimResponse> claim(PairClaimRequest request) const;
    boost::asio::awaitable<PairAgentsResponse> pairAgents(PairClaimRequest request,
                                                          std::map<std::string, std::string> headers) const;
    // None for 304 and for a JSON null.
    boost::asio::awaitable<std::optional<SealedSnapshot>> fetchSnapshot(std::int64_t since,
                                                                        std::map<std::string, std::string> headers) const;
    boost::asio::awaitable<CommandAccepted> postCommand(SealedCommand command,
                                                        std::map<std::string, std::string> headers) const;

    // One path component per element: fixed names as they are, ids through pathSegment().
    boost::asio::awaitable<RelayResponse> request(std::string method, std::vector<std::string> path,
                                                  std::map<std::string, std::string> query, std::optional<std::string> body,
                                                  std::string contentType, std::map<std::string, std::string> headers,
                                                  std::size_t maxResponseBytes = jsonReplyLimit) const;

    // An id as one percent-encoded path segment; RelayAPIError(0, …) for an empty id or one
    // that would name another path ("." or "..").
    static std::string pathSegment(std::string_view id);
};

}  // namespace wendro
