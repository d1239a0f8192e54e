#include "WendroAgentCore/Host/AgentHost.hpp"

#include "WendroConnectorKit/Dispatch/HostServices.hpp"

namespace wendro {

namespace {

bool hasPendingTransition(const ConnectorRef& ref) { return ref.kind != ConnectorKind::acp; }

}  // namespace

void AgentHost::endControl(const ConnectorRef& ref) {
    registrar_.withMutation("connectorControlsInProgress", [&] { connectorControlsInProgress_.erase(ref); });
}

asio::awaitable<void> AgentHost::controlConnector(ConnectorRef ref, ConnectorControl action) {
    using Refusal = ConnectorControlRefusal;
    if (!isReady_ || isShuttingDown_) throw Refusal(Refusal::Reason::unavailable);
    bool inserted = false;
    registrar_.withMutation("connectorControlsInProgress",
                            [&] { inserted = connectorControlsInProgress_.insert(ref).second; });
    if (!inserted) throw Refusal(Refusal::Reason::busy);

    try {
        if (action != ConnectorControl::start) {
            (void)co_await setConnector(ref, false);
            // A restart is a real restart: the start below begins only after the stop ended.
            if (hasPendingTransition(ref)) co_await services_.orchestration->awaitTransition(ref.kind);
        }
        if (isShuttingDown_) {
            endControl(ref);
            throw Refusal(Refusal::Reason::unavailable);
        }
        if (action != ConnectorControl::stop) (void)co_await setConnector(ref, true);
        co_await refresh();
    } catch (const Refusal&) {
        throw;
    } catch (...) {
        endControl(ref);
        throw;
    }
    endControl(ref);
}

}  // namespace wendro
