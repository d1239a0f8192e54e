#include "WendroAgentCore/Host/HostConnectorControl.hpp"

#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Host/HostContext.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wendro {

namespace {

bool hasPendingTransition(const ConnectorRef& ref) { return ref.kind != ConnectorKind::acp; }

asio::awaitable<void> reportHealth(asio::any_io_executor executor, std::weak_ptr<HostConnectorControl> weakControl,
                                   ConnectorKind kind, ConnectorInfo::Status status, std::optional<std::string> lastError) {
    co_await asio::post(executor, asio::use_awaitable);
    auto control = weakControl.lock();
    if (!control) co_return;
    co_await control->connectorHealthChanged(kind, status, std::move(lastError));
}

}  // namespace

HostConnectorControl::HostConnectorControl(std::shared_ptr<HostContext> context, std::shared_ptr<HostLifecycle> lifecycle,
                                           std::shared_ptr<HostStatusView> status,
                                           std::shared_ptr<LockedValue<std::string>> agentHome)
    : context_(std::move(context)), lifecycle_(std::move(lifecycle)), status_(std::move(status)),
      agentHome_(std::move(agentHome)), switches_(context_->store, context_->settings, context_->blockingPool) {}

const asio::any_io_executor& HostConnectorControl::executor() const { return context_->executor; }

// ---------------------------------------------------------------------------------------------
// Start, stop, restart

asio::awaitable<void> HostConnectorControl::controlConnector(ConnectorRef ref, Action action) {
    using Refusal = ConnectorControlRefusal;
    if (!lifecycle_->isReady() || lifecycle_->isShuttingDown()) throw Refusal(Refusal::Reason::unavailable);
    const bool began = inProgress_.insert(ref).second;
    changes_.notify();
    if (!began) throw Refusal(Refusal::Reason::busy);

    try {
        if (action != Action::start) {
            (void)co_await setConnector(ref, false);
            // A restart is a real restart: the start below begins only after the stop ended.
            if (hasPendingTransition(ref)) co_await context_->orchestration->awaitTransition(ref.kind);
        }
        if (lifecycle_->isShuttingDown()) {
            endControl(ref);
            throw Refusal(Refusal::Reason::unavailable);
        }
        if (action != Action::stop) (void)co_await setConnector(ref, true);
        co_await status_->refresh();
    } catch (const Refusal&) {
        throw;
    } catch (...) {
        endControl(ref);
        throw;
    }
    endControl(ref);
}

void HostConnectorControl::endControl(const ConnectorRef& ref) {
    inProgress_.erase(ref);
    changes_.notify();
}

// ---------------------------------------------------------------------------------------------
// Switches

asio::awaitable<std::optional<std::string>> HostConnectorControl::setConnector(ConnectorRef ref, bool enabled) {
    if (ref.kind == ConnectorKind::acp && ref.id) co_return co_await setAcpAgentEnabled(*ref.id, enabled);
    co_return co_await setConnectorEnabled(ref.kind, enabled);
}

asio::awaitable<std::optional<std::string>> HostConnectorControl::setAcpAgentEnabled(std::string agentId, bool enabled) {
    if (!lifecycle_->isReady() || lifecycle_->isShuttingDown()) co_return lifecycle_->notReadyAnswer();
    const auto before = switches_.choices();
    context_->store->setAcpAgent(agentId, enabled);
    auto failure = co_await switches_.persist(before);
    co_await context_->orchestration->refreshSessionLists();
    co_await status_->refresh();
    co_return failure;
}

asio::awaitable<std::optional<std::string>> HostConnectorControl::setConnectorEnabled(ConnectorKind kind, bool enabled) {
    if (!lifecycle_->isReady() || lifecycle_->isShuttingDown()) co_return lifecycle_->notReadyAnswer();
    const auto before = switches_.choices();
    context_->store->setConnector(kind, enabled);
    auto failure = co_await switches_.persist(before);
    co_await status_->refresh();
    context_->orchestration->reconcileConnectors();
    co_return failure;
}

// ---------------------------------------------------------------------------------------------
// Probes and health

asio::awaitable<void> HostConnectorControl::rescanConnectors() {
    if (!lifecycle_->isReady() || !context_->store) co_return;
    co_await context_->orchestration->refreshProbes();
    if (!lifecycle_->isReady()) co_return;
    co_await context_->orchestration->reportConnectorHealth();
    if (!lifecycle_->isReady()) co_return;
    context_->orchestration->reconcileConnectors();
    co_await context_->orchestration->discoverAgents();
    co_await context_->orchestration->refreshHistories();
    if (!lifecycle_->isReady()) co_return;
    co_await status_->refresh();
    context_->store->publishSnapshot();
}

asio::awaitable<void> HostConnectorControl::connectorHealthChanged(ConnectorKind kind, ConnectorInfo::Status status,
                                                                   std::optional<std::string> lastError) {
    if (!context_->store) co_return;
    if (!context_->store->connectors().updateHealth(status, std::move(lastError), kind)) co_return;
    co_await status_->refresh();
    context_->store->publishSnapshot();
}

std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)> HostConnectorControl::healthCallback(
    ConnectorKind kind) {
    return [executor = context_->executor, weakControl = weak_from_this(), kind](ConnectorInfo::Status status,
                                                                                 std::optional<std::string> lastError) {
        return reportHealth(executor, weakControl, kind, status, std::move(lastError));
    };
}

// ---------------------------------------------------------------------------------------------
// Settings the connectors follow

void HostConnectorControl::agentHomeChanged() {
    if (!lifecycle_->isReady()) return;
    std::string home = PlatformPath::expandingTilde(context_->settings->agentHomePath());
    // The same home again must not restart an agent that may be in the middle of a turn.
    const bool moved = agentHome_->get() != home;
    agentHome_->set(std::move(home));
    spawnTask(context_->executor, "host.homeRefresh", agentsFollowUp(weak_from_this(), moved));
}

void HostConnectorControl::setHooksInstalled(bool install) {
    if (!lifecycle_->isReady()) return;
    if (auto failure = context_->orchestration->setHooksInstalled(install)) lifecycle_->setLastError(std::move(failure));
    else if (lifecycle_->lastError()) lifecycle_->setLastError(std::nullopt);
    spawnTask(context_->executor, "host.hooksRefresh", agentsFollowUp(weak_from_this(), false));
}

asio::awaitable<void> HostConnectorControl::agentsFollowUp(std::weak_ptr<HostConnectorControl> weakControl, bool homeMoved) {
    auto control = weakControl.lock();
    if (!control) co_return;
    co_await control->rescanConnectors();
    if (homeMoved) control->context_->orchestration->agentHomeChanged();
    control->context_->orchestration->recheckAgentConnectors();
}

void HostConnectorControl::projectsRootChanged() {
    context_->settings->save();
    if (context_->store) context_->store->setProjectsRoot(context_->settings->projectsRootPath());
}

}  // namespace wendro
