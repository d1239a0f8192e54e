#pragma once

// The one connector of kind acp: one AcpConnector per discovered agent (enabled or not). It routes
// the phone's commands by agent id or task id, records each connector's health, hides a registry
// agent whose very first start fails, publishes the agents as registry entries and their tasks
// into the store, keeps their session lists fresh, and admits agents that connect back over the
// reverse socket.
//
// Lives on the main context like the connectors it holds. Every co_await lets other operations
// run, so what a step relies on is checked again after it.

#include "WendroConnectorKit/AgentClientProtocol/AcpConnector.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentContract/TaskConnector.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Acp/AcpReverseServer.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class AcpHub final : public MultiAgentConnector,
                     public MessageReader,
                     public AcpReverseHub,
                     public std::enable_shared_from_this<AcpHub> {
public:
    static constexpr std::chrono::seconds runningListRefreshInterval{60};
    static constexpr std::chrono::seconds idleListRefreshInterval{600};
    static constexpr std::chrono::seconds refreshLoopInterval{5};
    static constexpr std::int64_t helloVersion = 1;

    // The host builds each agent's connector; the hub passes the agent's description and its two callbacks.
    using ConnectorFactory = std::function<std::shared_ptr<AcpConnector>(
        const AcpAgentSpec& spec, AcpConnector::HealthSink onHealth, AcpConnector::TasksChanged onTasksChanged)>;

    struct Options {
        asio::any_io_executor executor;
        std::shared_ptr<ConnectorStore> store;
        std::shared_ptr<ConnectorRegistry> registry;
        ConnectorFactory makeConnector;
        Clock* clock = nullptr;  // required
        // Brings the host's view of the connector rows up to date; the hub then publishes the
        // store's snapshot, so the phone sees the new agent rows.
        std::function<asio::awaitable<void>()> refreshHost;
    };

    struct Health {
        ConnectorInfo::Status status = ConnectorInfo::Status::ok;
        std::optional<std::string> message;
    };
    struct ReverseLinkInfo {
        std::string agentId;
        AcpHello::Capabilities capabilities;
    };

    static std::shared_ptr<AcpHub> make(Options options);

    // --- called by the host ---
    asio::awaitable<void> reconcile(std::vector<AcpAgentSpec> specs);
    asio::awaitable<void> applyEnabledAgents();
    asio::awaitable<void> stopAll();
    asio::awaitable<void> stopAllProcesses();
    asio::awaitable<void> shutdown();
    asio::awaitable<void> publishTasks();
    void startRefreshLoop();
    asio::awaitable<void> refreshLocalSessions();
    asio::awaitable<void> refreshStaleSessionLists(Clock::WallTime now);
    std::set<std::string> runningAgentIds() const;
    bool isShutDown() const { return isShutDown_; }
    const std::map<std::string, AcpAgentSpec>& specs() const { return specs_; }
    std::shared_ptr<AcpConnector> connector(const std::string& id) const;

    // --- TaskConnector, MultiAgentConnector ---
    ConnectorKind kind() const override { return ConnectorKind::acp; }
    asio::awaitable<ConnectorOutcome> startTask(std::string projectPath, std::string prompt, ImageFiles images) override;
    asio::awaitable<ConnectorOutcome> followUp(std::string taskId, std::string prompt, ImageFiles images) override;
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
    explicit AcpHub(Options options);

    std::shared_ptr<AcpConnector> connectorForAgent(const std::string& agentId) const;
    std::shared_ptr<AcpConnector> connectorForTask(const std::string& taskId) const;
    bool canStartTask(const AcpAgentSpec& spec) const;
    bool isEnabled(const std::string& id) const;
    bool isHidden(const std::string& id) const { return unverified_.count(id) > 0; }
    void removeConnector(const std::string& id);
    // Registry entries for the visible agents; true when the registry's list changed.
    bool publishAgents();
    asio::awaitable<void> publishSnapshot();
    asio::awaitable<void> recordHealth(std::string id, std::string token, ConnectorInfo::Status status,
                                       std::optional<std::string> message, bool duringLaunch);
    std::shared_ptr<AcpConnector> makeConnector(const AcpAgentSpec& spec);

    static asio::awaitable<void> healthOf(std::weak_ptr<AcpHub> hub, std::string id, std::string token,
                                          ConnectorInfo::Status status, std::optional<std::string> message, bool duringLaunch);
    static asio::awaitable<void> tasksOf(std::weak_ptr<AcpHub> hub);
    static asio::awaitable<void> refreshLoop(std::weak_ptr<AcpHub> hub, Clock* clock, std::optional<Clock::SteadyTime> beat);
    // With no visible, enabled agent a pass has nothing to look at: the loop pauses, and a
    // discovery or a switch that brings one resumes it on the beat it had.
    bool refreshHasNothingToDo() const;
    void resumeRefreshLoop();
    static asio::awaitable<void> refreshList(std::shared_ptr<AcpConnector> connector);
    static asio::awaitable<void> refreshDue(std::vector<std::shared_ptr<AcpConnector>> due);
    static asio::awaitable<void> refreshCounted(std::shared_ptr<AcpConnector> connector, std::shared_ptr<std::size_t> left,
                                                std::shared_ptr<OneShotContinuation<void>> all);
    std::string overCapacityText() const;

    Options options_;
    std::map<std::string, std::shared_ptr<AcpConnector>> connectors_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, AcpAgentSpec> specs_;
    std::vector<std::string> specOrder_;  // the discovery result's order
    std::map<std::string, Health> health_;
    std::set<std::string> verified_;
    std::set<std::string> unverified_;
    std::map<std::string, Clock::WallTime> lastListRefresh_;
    TaskHandle refreshTask_;
    bool refreshLoopRunning_ = false;
    std::optional<Clock::SteadyTime> refreshPausedBeat_;  // when the paused loop's next pass was due
    std::uint64_t reconcileGeneration_ = 0;
    std::map<std::string, ReverseLinkInfo> reverseLinks_;
    std::set<std::string> lastEnabled_;
    std::set<std::string> overCapacity_;
    bool isShutDown_ = false;
};

}  // namespace wendro
