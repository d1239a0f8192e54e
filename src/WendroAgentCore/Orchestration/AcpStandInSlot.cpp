#include "WendroAgentCore/Orchestration/AcpStandInSlot.hpp"

#include "WendroConnectors/Acp/AcpSingleAgentHub.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

namespace wendro {

namespace {

class StandInHubConnection final : public AcpHubConnection {
public:
    explicit StandInHubConnection(std::shared_ptr<AcpSingleAgentHub> hub) : hub_(std::move(hub)) {}
    std::shared_ptr<TaskConnector> taskConnector() override { return hub_; }
    std::shared_ptr<MessageReader> reader() override { return hub_; }
    void start() override { hub_->start(); }
    asio::awaitable<void> setActive(bool active) override { co_await hub_->setActive(active); }
    asio::awaitable<void> shutdown() override { co_await hub_->shutdown(); }
    asio::awaitable<std::set<std::string>> runningAgentIds() override { co_return hub_->runningAgentIds(); }
    asio::awaitable<void> refreshSessionLists() override { co_await hub_->refreshSessionLists(); }

private:
    std::shared_ptr<AcpSingleAgentHub> hub_;
};

}  // namespace

AcpSlot acpStandInSlot() {
    return AcpSlot{.make = [](const HostParts& parts,
                              std::function<asio::awaitable<void>()> changed) -> std::shared_ptr<AcpHubConnection> {
        AcpSingleAgentHub::Options o;
        o.executor = parts.executor;
        o.store = parts.store;
        o.registry = parts.registry;
        o.taskContexts = parts.taskContexts;
        o.tools = parts.tools();
        o.archiveFile = parts.files.acpSessions;
        o.manifestDirectory = parts.files.acpManifestDirectory.value_or(std::filesystem::path());
        o.socketPath = parts.files.acpSocketPath;
        o.home = parts.files.home.string();
        o.clientVersion = AgentIdentity::defaultAppVersion();
        o.clock = parts.clock;
        o.changed = std::move(changed);
        return std::make_shared<StandInHubConnection>(AcpSingleAgentHub::make(std::move(o)));
    }};
}

}  // namespace wendro
