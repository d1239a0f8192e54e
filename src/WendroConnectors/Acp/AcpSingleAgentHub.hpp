#pragma once

// Until the ACP hub serves every agent: one ACP agent, taken from the first valid manifest in the
// manifest folder, behind the connector contract, the message reader and the reverse socket. It
// routes the phone's commands to the agent's connector, publishes the agent's row and its tasks,
// and admits the agent's reverse links.

#include "WendroConnectors/Acp/AcpConnector.hpp"
#include "WendroConnectors/Acp/AcpReverseServer.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Dispatch/TaskConnector.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class BlockingPool;

class AcpSingleAgentHub final : public MultiAgentConnector,
                                public MessageReader,
                                public AcpReverseHub,
                                public std::enable_shared_from_this<AcpSingleAgentHub> {
public:
    struct Options {
        asio::any_io_executor executor;
        std::shared_ptr<TaskStore> store;
        std::shared_ptr<ConnectorRegistry> registry;
        std::shared_ptr<TaskContextRegistry> taskContexts;
        AcpConnector::ToolsProvider tools;
        std::optional<std::filesystem::path> archiveFile;
        std::filesystem::path manifestDirectory;
        std::optional<std::string> socketPath;  // none: no reverse links
        std::string home;
        std::string clientVersion;
        Clock* clock = &systemClock();
        std::function<asio::awaitable<void>()> changed;  // republishes the host's connector rows
    };

    static std::shared_ptr<AcpSingleAgentHub> make(Options options);

    // The first manifest that reads ("<id>.json" with "id", "name" and optionally "command",
    // "args", "env"); none without one. Problems are logged.
    static std::optional<AcpAgentSpec> firstManifest(const std::filesystem::path& folder);

    // The manifest, the agent's row, the reverse socket and a first session list; returns at once.
    void start();
    asio::awaitable<void> setActive(bool active);
    asio::awaitable<void> shutdown();
    std::set<std::string> runningAgentIds() const;
    asio::awaitable<void> refreshSessionLists();
    const std::shared_ptr<AcpConnector>& connector() const { return connector_; }

    // --- TaskConnector, MultiAgentConnector ---
    ConnectorKind kind() const override { return ConnectorKind::acp; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> answerApproval(std::string taskId, std::string requestId,
                                                     ApprovalDecision decision) override;
    asio::awaitable<ConnectorOutcome> answerApprovalWithAnswers(std::string taskId, std::string requestId,
                                                                ApprovalDecision decision,
                                                                std::optional<ApprovalAnswers> answers) override;
    asio::awaitable<ConnectorOutcome> interrupt(std::string taskId) override;
    asio::awaitable<void> checkCanStartTask(std::string agentId) override;
    asio::awaitable<ConnectorOutcome> startTaskForAgent(std::string agentId, std::string projectPath, std::string prompt,
                                                        ImageFiles images) override;

    // --- MessageReader ---
    asio::awaitable<Transcript> transcript(std::string taskId, std::int64_t limit) override;

    // --- AcpReverseHub ---
    asio::awaitable<JSONValue> acceptHello(std::string linkId, JSONValue params, std::shared_ptr<JSONRPCPeer> peer,
                                           std::function<void()> close) override;
    asio::awaitable<JSONValue> handleReverseRequest(std::string linkId, std::string method, JSONValue params) override;
    asio::awaitable<void> handleReverseNotification(std::string linkId, std::string method, JSONValue params) override;
    asio::awaitable<void> reverseLinkClosed(std::string linkId) override;

private:
    explicit AcpSingleAgentHub(Options options);
    std::shared_ptr<AcpConnector> connectorForAgent(const std::string& agentId) const;
    std::shared_ptr<AcpConnector> connectorForTask(const std::string& taskId) const;
    bool canStartTask() const;
    // The agent's row in the registry; true when it changed.
    bool publishAgent();
    asio::awaitable<void> publishTasks();
    asio::awaitable<void> recordHealth(ConnectorInfo::Status status, std::optional<std::string> message);
    static asio::awaitable<void> runStart(std::shared_ptr<AcpSingleAgentHub> self);
    static asio::awaitable<void> healthOf(std::weak_ptr<AcpSingleAgentHub> hub, ConnectorInfo::Status status,
                                          std::optional<std::string> message);
    static asio::awaitable<void> tasksOf(std::weak_ptr<AcpSingleAgentHub> hub);

    Options options_;
    std::shared_ptr<AcpSessionArchive> archive_;
    std::optional<AcpAgentSpec> spec_;
    std::shared_ptr<AcpConnector> connector_;
    std::shared_ptr<AcpReverseServer> reverseServer_;
    std::map<std::string, AcpHello::Capabilities> links_;
    ConnectorInfo::Status status_ = ConnectorInfo::Status::ok;
    std::optional<std::string> lastError_;
    bool active_ = true;
    bool isShutDown_ = false;
    std::uint64_t publishGeneration_ = 0;
};

}  // namespace wendro
