#include "WendroConnectorKit/AgentClientProtocol/AcpClient.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"

namespace wendro {

namespace {

JSONValue mcpServerList(const std::vector<AcpMcpServer>& servers) {
    JSONValue::Array list;
    for (const auto& server : servers) list.push_back(AcpProtocol::encodeMcpServer(server));
    return JSONValue(std::move(list));
}

JSONValue sessionParams(const std::string& sessionId, const std::string& cwd, const std::vector<AcpMcpServer>& servers) {
    return JSONValue::object(
        {{"sessionId", JSONValue(sessionId)}, {"cwd", JSONValue(cwd)}, {"mcpServers", mcpServerList(servers)}});
}

}  // namespace

asio::awaitable<AcpCapabilities> AcpClient::initialize(std::string clientVersion, double timeout) const {
    JSONValue params = JSONValue::object({
        {"protocolVersion", JSONValue(AcpProtocol::protocolVersion)},
        {"clientCapabilities", JSONValue::object({{"fs", JSONValue::object({{"readTextFile", JSONValue(false)},
                                                                            {"writeTextFile", JSONValue(false)}})},
                                                  {"terminal", JSONValue(false)}})},
        {"clientInfo", JSONValue::object({{"name", JSONValue("wendro")}, {"version", JSONValue(std::move(clientVersion))}})},
    });
    JSONValue result = co_await peer_->request("initialize", std::move(params), timeout);
    AcpCapabilities capabilities = AcpProtocol::decodeCapabilities(result);
    if (capabilities.protocolVersion != AcpProtocol::protocolVersion)
        throw ConnectorError("不支持的 ACP 版本：" + std::to_string(capabilities.protocolVersion));
    co_return capabilities;
}

asio::awaitable<std::string> AcpClient::newSession(std::string cwd, std::vector<AcpMcpServer> mcpServers) const {
    JSONValue params = JSONValue::object({{"cwd", JSONValue(std::move(cwd))}, {"mcpServers", mcpServerList(mcpServers)}});
    JSONValue result = co_await peer_->request("session/new", std::move(params), requestTimeout);
    const std::string* id = AcpProtocol::stringMember(result, "sessionId");
    if (!id || id->empty()) throw ConnectorError("agent 没有返回会话 id");
    co_return *id;
}

asio::awaitable<AcpStopReason> AcpClient::prompt(std::string sessionId, std::string text, std::vector<AcpImage> images) const {
    if (text.empty() && images.empty()) throw ConnectorError("消息不能为空");
    JSONValue::Array blocks;
    if (!text.empty()) blocks.push_back(JSONValue::object({{"type", JSONValue("text")}, {"text", JSONValue(std::move(text))}}));
    for (auto& image : images)
        blocks.push_back(JSONValue::object({{"type", JSONValue("image")},
                                            {"mimeType", JSONValue(std::move(image.mimeType))},
                                            {"data", JSONValue(std::move(image.base64))}}));
    JSONValue params = JSONValue::object(
        {{"sessionId", JSONValue(std::move(sessionId))}, {"prompt", JSONValue(std::move(blocks))}});
    JSONValue result = co_await peer_->request("session/prompt", std::move(params));
    const std::string* reason = AcpProtocol::stringMember(result, "stopReason");
    std::optional<AcpStopReason> stop = reason ? fromRawValue<AcpStopReason>(*reason) : std::nullopt;
    co_return stop.value_or(AcpStopReason::endTurn);
}

asio::awaitable<void> AcpClient::loadSession(std::string sessionId, std::string cwd,
                                             std::vector<AcpMcpServer> mcpServers) const {
    co_await peer_->request("session/load", sessionParams(sessionId, cwd, mcpServers), requestTimeout);
}

asio::awaitable<void> AcpClient::resumeSession(std::string sessionId, std::string cwd,
                                               std::vector<AcpMcpServer> mcpServers) const {
    co_await peer_->request("session/resume", sessionParams(sessionId, cwd, mcpServers), requestTimeout);
}

void AcpClient::cancel(const std::string& sessionId) const {
    peer_->notify("session/cancel", JSONValue::object({{"sessionId", JSONValue(sessionId)}}));
}

asio::awaitable<AcpClient::SessionList> AcpClient::listSessions(int maxPages) const {
    SessionList list;
    if (maxPages <= 0) co_return list;
    JSONValue params = JSONValue(JSONValue::Object{});
    for (int page = 0;; ++page) {
        JSONValue result = co_await peer_->request("session/list", params, requestTimeout);
        if (const JSONValue* sessions = result["sessions"]; sessions && sessions->arrayValue()) {
            for (const JSONValue& entry : *sessions->arrayValue())
                if (auto info = AcpProtocol::decodeSessionInfo(entry)) list.sessions.push_back(std::move(*info));
        }
        const std::string* cursor = AcpProtocol::stringMember(result, "nextCursor");
        if (!cursor || cursor->empty()) {
            list.complete = true;
            co_return list;
        }
        if (page >= maxPages - 1) co_return list;
        params = JSONValue::object({{"cursor", JSONValue(*cursor)}});
    }
}

}  // namespace wendro
