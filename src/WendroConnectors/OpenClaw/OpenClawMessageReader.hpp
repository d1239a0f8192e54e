#pragma once

// The phone's transcript of an OpenClaw session: the gateway's "chat.history" turned into
// entries (user messages, agent texts, one line per tool call, images). It asks through the
// connector's connection when there is one, else over a short-lived connection of its own.

#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectors/OpenClaw/OpenClawConnector.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendro {

class OpenClawMessageReader final : public MessageReader {
public:
    using Fetch = std::function<asio::awaitable<JSONValue>(std::string sessionKey, std::int64_t limit)>;
    using NoticeLookup = std::function<asio::awaitable<std::optional<OpenClawConnector::FolderNotice>>(std::string sessionKey)>;

    explicit OpenClawMessageReader(Fetch fetch, NoticeLookup notice = {})
        : fetch_(std::move(fetch)), notice_(std::move(notice)) {}
    // The host's reader: the connector's connection, or a client of its own with the default
    // time-outs when the connector has none.
    using ConnectorLookup = std::function<std::shared_ptr<OpenClawConnector>()>;
    static std::shared_ptr<OpenClawMessageReader> make(const asio::any_io_executor& executor, ConnectorLookup connector,
                                                       OpenClawConnector::ConfigProvider configProvider,
                                                       std::shared_ptr<WebSocketTransport> transport, std::string clientVersion,
                                                       Clock& clock);

    ConnectorKind kind() const override { return ConnectorKind::openclaw; }
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

    // 8 history messages per wanted message, for 1 to 40 wanted.
    static std::int64_t requestLimit(std::int64_t limit);
    static std::vector<TranscriptEntry> transcriptEntries(const JSONValue& reply);
    static std::vector<TranscriptEntry> messageEntries(const JSONValue& message);
    static std::string toolCallText(const JSONValue& part);

private:
    Fetch fetch_;
    NoticeLookup notice_;
};

}  // namespace wendro
