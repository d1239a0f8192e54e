#pragma once

// The host's side of the Agent Client Protocol requests over one JSON-RPC peer: each call is one
// request (or notification) and a typed reading of its answer. It keeps no state of its own;
// copies share the peer, and several calls may be outstanding at once.

#include "WendroConnectorKit/AgentClientProtocol/AcpProtocol.hpp"
#include "WendroConnectorKit/Transport/JSONRPCPeer.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class AcpClient {
public:
    // Only ends an agent that never answers: the cold start of a large Node or Bun agent on a slow
    // or busy machine takes many seconds, and a healthy agent must not fail its first task for it.
    static constexpr double initializeTimeout = 60;
    static constexpr double requestTimeout = 60;

    struct SessionList {
        std::vector<AcpSessionInfo> sessions{};
        bool complete = false;
    };

    explicit AcpClient(std::shared_ptr<JSONRPCPeer> peer) : peer_(std::move(peer)) {}

    const std::shared_ptr<JSONRPCPeer>& peer() const { return peer_; }

    // Fails with ConnectorError "不支持的 ACP 版本：<n>" for any version but 1; the peer's errors
    // pass through unchanged, here and below.
    asio::awaitable<AcpCapabilities> initialize(std::string clientVersion, double timeout) const;
    // ConnectorError "agent 没有返回会话 id" without a non-empty "sessionId".
    asio::awaitable<std::string> newSession(std::string cwd, std::vector<AcpMcpServer> mcpServers) const;
    // No time limit: a turn lasts as long as the agent works. ConnectorError "消息不能为空" for
    // no text and no images, before anything is sent. A missing or unknown stop reason is endTurn.
    asio::awaitable<AcpStopReason> prompt(std::string sessionId, std::string text, std::vector<AcpImage> images) const;
    asio::awaitable<void> loadSession(std::string sessionId, std::string cwd, std::vector<AcpMcpServer> mcpServers) const;
    asio::awaitable<void> resumeSession(std::string sessionId, std::string cwd, std::vector<AcpMcpServer> mcpServers) const;
    // The notification; dropped by a closed peer, never fails.
    void cancel(const std::string& sessionId) const;
    // At most maxPages pages; `complete` false when the last page still had a cursor. A failed
    // page fails the whole call.
    asio::awaitable<SessionList> listSessions(int maxPages) const;

private:
    std::shared_ptr<JSONRPCPeer> peer_;
};

}  // namespace wendro
