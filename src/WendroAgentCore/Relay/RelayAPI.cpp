#include "WendroAgentCore/Relay/RelayAPI.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolVersion.hpp"
#include "WendroProtocol/Sealing/PairKey.hpp"
#include "WendroProtocol/Sealing/Sealer.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/JSONValue.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"

#include <set>

namespace wendro {

namespace {

constexpr const char* noGroupKey = "这台电脑还没有组密钥，请重新配对手机";

RelayAPIError refused(const RelayResponse& r) { return RelayAPIError(r.status, utf8Replacing(r.body)); }

template <class T>
T decodeReply(const RelayResponse& r, std::initializer_list<int> accepted) {
    for (int status : accepted)
        if (r.status == status) return ProtocolJSON::decode<T>(r.body);
    throw refused(r);
}

void expectStatus(const RelayResponse& r, int status) {
    if (r.status != status) throw refused(r);
}

using Query = std::map<std::string, std::string>;

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

std::string RelayAPI::pathSegment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") throw RelayAPIError(0, "编号不合法，无法放进 Relay 地址");
    return URL::percentEncoded(id);
}

boost::asio::awaitable<RelayResponse> RelayAPI::request(std::string method, std::vector<std::string> path,
                                                        std::map<std::string, std::string> query,
                                                        std::optional<std::string> body, std::string contentType,
                                                        std::map<std::string, std::string> headers,
                                                        std::size_t maxResponseBytes) const {
    URL url = baseURL;
    for (const auto& component : path) url = appendingPathComponents(url, {component});
    if (!query.empty()) {
        std::string q;
        for (const auto& [name, value] : query) {
            if (!q.empty()) q += '&';
            q += URL::percentEncoded(name) + "=" + URL::percentEncoded(value);
        }
        url.query = q;
        if (auto rebuilt = replacingScheme(url, url.scheme)) url = std::move(*rebuilt);
    }

    URLRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout = std::chrono::seconds(60);
    req.maxResponseBytes = maxResponseBytes;
    if (body) {
        req.body = std::move(body);
        req.headers["Content-Type"] = contentType;
    }
    for (auto& [name, value] : ProtocolVersion::headers()) req.headers[name] = value;
    for (auto& [name, value] : headers) req.headers[name] = value;

    URLResponse reply;
    try {
        reply = co_await session->data(std::move(req));
    } catch (const URLSessionError& e) {
        if (e.kind() != URLSessionError::Kind::tooLarge) throw;
        throw RelayAPIError(0, "Relay 的回复超过 " + std::to_string(maxResponseBytes) + " 字节，已中止传输");
    }

    auto verdict = ProtocolVersion::classify(reply.status, reply.header(ProtocolVersion::headerName),
                                             ProtocolVersion::minimumRelayVersion);
    if (verdict) throw ProtocolIncompatibilityError(*verdict);
    RelayResponse out;
    out.status = reply.status;
    out.contentType = reply.header("Content-Type");
    out.body = std::move(reply.body);
    co_return out;
}

boost::asio::awaitable<AgentRegisterResponse> RelayAPI::registerAgent() const {
    std::vector<std::string> path{"agent", "register"};
    auto r = co_await request("POST", std::move(path), Query(), std::nullopt, "application/json", Query());
    co_return decodeReply<AgentRegisterResponse>(r, {201});
}

boost::asio::awaitable<AgentInviteResponse> RelayAPI::invite(RelayCredentials credentials) const {
    std::vector<std::string> path{"agent", "invite"};
    auto r = co_await request("POST", std::move(path), Query(), std::nullopt, "application/json", credentials.authHeaders());
    co_return decodeReply<AgentInviteResponse>(r, {201});
}

boost::asio::awaitable<AgentDevicesResponse> RelayAPI::devices(RelayCredentials credentials) const {
    std::vector<std::string> path{"agent", "devices"};
    auto r = co_await request("GET", std::move(path), Query(), std::nullopt, "application/json", credentials.authHeaders());
    co_return decodeReply<AgentDevicesResponse>(r, {200});
}

boost::asio::awaitable<void> RelayAPI::removeClient(std::string clientId, RelayCredentials credentials) const {
    std::string segment = pathSegment(clientId);
    std::vector<std::string> path{"pair", "clients", segment};
    auto r = co_await request("DELETE", std::move(path), Query(), std::nullopt, "application/json", credentials.authHeaders());
    expectStatus(r, 204);
}

boost::asio::awaitable<void> RelayAPI::revokePair(std::map<std::string, std::string> headers) const {
    std::vector<std::string> path{"pair", "revoke"};
    auto r = co_await request("POST", std::move(path), Query(), std::nullopt, "application/json", std::move(headers));
    expectStatus(r, 204);
}

boost::asio::awaitable<FetchedUpload> RelayAPI::fetchUpload(std::string uploadId, RelayCredentials credentials) const {
    std::string segment = pathSegment(uploadId);
    std::vector<std::string> path{"agent", "uploads", segment};
    auto r = co_await request("GET", std::move(path), Query(), std::nullopt, "application/json", credentials.authHeaders(),
                              uploadReplyLimit);
    if (r.status == 404) throw RelayAPIError(404, "图片已过期或不存在");
    expectStatus(r, 200);
    auto key = credentials.pairKeyBytes();
    if (!key) throw RelayAPIError(0, noGroupKey);
    Sealer sealer(PairKey(*key), PairKey::Purpose::content);
    FetchedUpload out;
    try {
        out.bytes = sealer.open(asBytes(r.body), SealingContext::artifact(credentials.agentId, uploadId));
    } catch (const std::exception&) {
        throw RelayAPIError(0, "图片解不开（组密钥不一致或内容被改动过）");
    }
    out.contentType = "application/octet-stream";
    co_return out;
}

boost::asio::awaitable<ArtifactUploadResponse> RelayAPI::uploadArtifact(Bytes bytes, std::string artifactId,
                                                                        RelayCredentials credentials) const {
    auto key = credentials.pairKeyBytes();
    if (!key) throw RelayAPIError(0, noGroupKey);
    std::string segment = pathSegment(artifactId);
    Sealer sealer(PairKey(*key), PairKey::Purpose::content);
    std::string envelope = asText(sealer.seal(bytes, SealingContext::artifact(credentials.agentId, artifactId)));
    std::vector<std::string> path{"agent", "artifacts", segment};
    auto r = co_await request("PUT", std::move(path), Query(), std::move(envelope), "application/octet-stream",
                              credentials.authHeaders());
    if (r.status == 413) throw RelayAPIError(413, "文件超过 Relay 的 10 MiB 上限");
    auto reply = decodeReply<ArtifactUploadResponse>(r, {200, 201});
    reply.size = static_cast<std::int64_t>(bytes.size());
    co_return reply;
}

std::map<std::string, std::string> RelayAPI::clientHeaders(const std::string& clientToken, const std::string& pairId) {
    return {{"Authorization", "Bearer " + clientToken}, {"X-Pair-Id", pairId}};
}

std::map<std::string, std::string> RelayAPI::agentTokenHeaders(const std::string& agentToken, const std::string& agentId) {
    return {{"Authorization", "Bearer " + agentToken}, {"X-Agent-Id", agentId}};
}

boost::asio::awaitable<PairClaimResponse> RelayAPI::claim(PairClaimRequest body) const {
    std::vector<std::string> path{"pair", "claim"};
    auto r = co_await request("POST", std::move(path), Query(), ProtocolJSON::encode(body), "application/json", Query());
    co_return decodeReply<PairClaimResponse>(r, {201});
}

boost::asio::awaitable<PairAgentsResponse> RelayAPI::pairAgents(PairClaimRequest body,
                                                                std::map<std::string, std::string> headers) const {
    std::vector<std::string> path{"pair", "agents"};
    auto r = co_await request("POST", std::move(path), Query(), ProtocolJSON::encode(body), "application/json",
                              std::move(headers));
    co_return decodeReply<PairAgentsResponse>(r, {201});
}

boost::asio::awaitable<std::optional<SealedSnapshot>> RelayAPI::fetchSnapshot(
    std::int64_t since, std::map<std::string, std::string> headers) const {
    std::vector<std::string> path{"client", "snapshot"};
    Query query{{"since", std::to_string(since)}};
    auto r = co_await request("GET", std::move(path), std::move(query), std::nullopt, "application/json", std::move(headers));
    if (r.status == 304) co_return std::nullopt;
    if (r.status != 200) throw refused(r);
    if (UnicodeText::trimmed(r.body) == "null") co_return std::nullopt;
    co_return ProtocolJSON::decode<SealedSnapshot>(r.body);
}

boost::asio::awaitable<CommandAccepted> RelayAPI::postCommand(SealedCommand command,
                                                              std::map<std::string, std::string> headers) const {
    std::vector<std::string> path{"client", "commands"};
    auto r = co_await request("POST", std::move(path), Query(), ProtocolJSON::encode(command), "application/json",
                              std::move(headers));
    co_return decodeReply<CommandAccepted>(r, {202});
}

}  // namespace wendro
