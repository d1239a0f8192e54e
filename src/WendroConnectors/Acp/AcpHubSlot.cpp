#include "WendroConnectors/Acp/AcpHubSlot.hpp"

#include "WendroConnectorKit/AgentContract/AgentCommandLine.hpp"
#include "WendroConnectorKit/AgentContract/ConnectionCapabilities.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorParts.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentIdentity.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/Transition.hpp"
#include "WendroConnectors/Acp/AcpAgentCommand.hpp"
#include "WendroConnectors/Acp/AcpDiscovery.hpp"
#include "WendroConnectors/Acp/AcpHub.hpp"
#include "WendroConnectors/Acp/AcpManifestWatcher.hpp"
#include "WendroConnectors/Acp/AcpPaths.hpp"

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

class AcpHubService final : public AgentConnection, public AgentHub, public std::enable_shared_from_this<AcpHubService> {
public:
    AcpHubService(const ConnectorParts& parts, const AcpPaths& paths, const AcpSessionDatabases& databases,
                  std::function<asio::awaitable<void>()> changed)
        : executor_(parts.executor), pool_(parts.blockingPool), folder_(paths.manifestDirectory), socketPath_(paths.socketPath),
          clock_(parts.clock), archive_(std::make_shared<AcpSessionArchive>(paths.sessions, *clock_)), changed_(changed) {
        AcpHub::Options o;
        o.executor = parts.executor;
        o.store = parts.connectorStore;
        o.registry = parts.registry;
        o.clock = clock_;
        o.refreshHost = std::move(changed);
        o.makeConnector = connectorFactory(parts, archive_, databases);
        hub_ = AcpHub::make(std::move(o));
    }

    std::shared_ptr<TaskConnector> taskConnector() override { return hub_; }
    std::shared_ptr<MessageReader> reader() override { return hub_; }

    // Watcher, reverse socket, the first discovery, then the refresh loop; returns at once.
    asio::awaitable<void> start() override {
        reverseServer_ = AcpReverseServer::make(executor_, socketPath_, hub_, AcpReverseServer::defaultHelloTimeout, *clock_);
        try {
            reverseServer_->start();
        } catch (const std::exception& error) {
            log().error("acp socket failed: ", logPublic(std::string(error.what())));
            reverseServer_.reset();
        }
        std::weak_ptr<AcpHubService> weak = weak_from_this();
        watcher_ = AcpManifestWatcher::make(executor_, folder_, AcpManifestWatcher::defaultDebounce, [weak] {
            if (auto self = weak.lock()) self->requestDiscovery();
        });
        watcher_->start();
        // The refresh loop starts once the first discovery has given the hub its agents.
        requestDiscovery();
        co_return;
    }

    const std::vector<AcpManifestProblem>& manifestProblems() const override { return problems_; }

    asio::awaitable<void> setActive(bool active) override {
        if (!active) co_await hub_->stopAllProcesses();
    }

    asio::awaitable<void> shutdown() override {
        isShutDown_ = true;
        if (watcher_) watcher_->stop();
        if (reverseServer_) co_await reverseServer_->stop();
        co_await hub_->shutdown();
    }

    asio::awaitable<std::set<std::string>> runningAgentIds() override { co_return hub_->runningAgentIds(); }
    // After the user switched agents on or off.
    asio::awaitable<void> refreshSessionLists() override { co_await hub_->applyEnabledAgents(); }
    void recheckPrograms() override { requestDiscovery(); }
    asio::awaitable<void> discover() override {
        requestDiscovery();
        // The loop under way runs once more for this request before it ends.
        const Transition running = discovery_;
        co_await running.wait();
    }

private:
    static AcpHub::ConnectorFactory connectorFactory(const ConnectorParts& parts, std::shared_ptr<AcpSessionArchive> archive,
                                                     AcpSessionDatabases databases) {
        auto executor = parts.executor;
        auto store = parts.connectorStore;
        auto tools = parts.tools();
        auto taskContexts = parts.taskContexts;
        auto pool = parts.blockingPool;
        Clock* clock = parts.clock;
        const std::string home = parts.home.string();
        auto probe = std::make_shared<DirectoryProbe>(DirectoryProbe::connectorCheckSeconds, home, *clock);
        return [=](const AcpAgentSpec& spec, AcpConnector::HealthSink onHealth, AcpConnector::TasksChanged onTasksChanged) {
            AcpConnector::Options o;
            o.spec = spec;
            o.store = store;
            o.tools = tools;
            o.registry = taskContexts;
            o.archive = archive;
            o.directoryProbe = probe;
            o.clientVersion = AgentIdentity::defaultAppVersion();
            o.clock = clock;
            o.homeDirectory = home;
            o.baseEnvironment = PlatformProcess::currentEnvironment();
            if (spec.origin == AcpAgentSpec::Origin::builtin)
                if (auto database = databases.find(spec.id); database != databases.end())
                    o.sessionDatabase = database->second(home, pool);
            o.onHealth = std::move(onHealth);
            o.onTasksChanged = std::move(onTasksChanged);
            return AcpConnector::make(executor, std::move(o));
        };
    }

    // Discoveries run one after another; a change during one runs another after it, so the
    // last state of the folder is the one that applies.
    void requestDiscovery() {
        if (isShutDown_) return;
        if (discovering_) {
            again_ = true;
            return;
        }
        discovering_ = true;
        discovery_ = Transition::spawn(executor_, "acp.discover", discoverLoop(weak_from_this()));
    }

    static AcpDiscoveryResult runDiscovery(std::filesystem::path folder) {
        return AcpDiscovery::discover(folder, AcpRegistrySnapshot::entries(), AcpDiscovery::locateExecutable);
    }

    // Made outside the coroutine: a capturing lambda inside a co_await expression is unsafe here.
    static std::function<AcpDiscoveryResult()> discoveryJob(std::filesystem::path folder) {
        return [folder = std::move(folder)] { return runDiscovery(folder); };
    }

    static asio::awaitable<void> discoverLoop(std::weak_ptr<AcpHubService> weak) {
        for (;;) {
            auto self = weak.lock();
            if (!self || self->isShutDown_) co_return;
            self->again_ = false;
            auto job = discoveryJob(self->folder_);
            AcpDiscoveryResult result = co_await runBlocking(self->pool_.get(), std::move(job));
            if (self->isShutDown_) co_return;
            const bool problemsChanged = result.problems != self->problems_;
            if (problemsChanged)
                for (const auto& problem : result.problems)
                    log().notice("acp manifest ", logPublic(problem.file), " rejected: ", logPublic(problem.reason));
            self->problems_ = result.problems;
            // A recheck that finds what the hub already has changes nothing.
            if (problemsChanged || self->applied_ != result.agents) {
                self->applied_ = result.agents;
                co_await self->hub_->reconcile(std::move(result.agents));
                if (self->isShutDown_) co_return;
                if (self->changed_) co_await self->changed_();
                if (self->isShutDown_) co_return;
            }
            if (!std::exchange(self->discoveredOnce_, true)) self->hub_->startRefreshLoop();
            if (!self->again_) {
                self->discovering_ = false;
                co_return;
            }
        }
    }

    const asio::any_io_executor executor_;
    const std::shared_ptr<BlockingPool> pool_;
    const std::filesystem::path folder_;
    const std::string socketPath_;
    Clock* const clock_;
    const std::shared_ptr<AcpSessionArchive> archive_;
    std::shared_ptr<AcpHub> hub_;
    std::shared_ptr<AcpReverseServer> reverseServer_;
    std::shared_ptr<AcpManifestWatcher> watcher_;
    const std::function<asio::awaitable<void>()> changed_;
    std::vector<AcpManifestProblem> problems_;
    bool discoveredOnce_ = false;
    std::optional<std::vector<AcpAgentSpec>> applied_;  // what the hub was last given
    bool discovering_ = false;
    Transition discovery_;  // the discovery loop under way, or the last one
    bool again_ = false;
    bool isShutDown_ = false;
};

}  // namespace

AgentSlot acpHubSlot(AcpSessionDatabases databases) {
    AgentSlot slot;
    slot.life = AgentSlot::Life::hub;
    slot.make = [databases = std::move(databases)](const ConnectorParts& parts,
                                                   ConnectorContext context) -> std::shared_ptr<AgentConnection> {
        return std::make_shared<AcpHubService>(parts, AcpPaths::under(parts.home, parts.dataFolder), databases,
                                               std::move(context.changed));
    };
    // `wendro agent list | check <id>`.
    AgentCommand command;
    command.word = "agent";
    command.run = [](const std::vector<std::string>& arguments, AgentCommand::Context given) {
        auto context = AcpAgentCommand::Context::standard(systemClock());
        context.enabledOverrides = std::move(given.enabledOverrides);
        context.error = std::move(given.error);
        return AcpAgentCommand::runBlocking(arguments, std::move(context));
    };
    slot.extensions.push_back(std::make_shared<const AgentCommand>(std::move(command)));
    return slot;
}

}  // namespace wendro
