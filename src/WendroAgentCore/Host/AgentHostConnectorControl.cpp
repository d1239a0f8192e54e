#include "WendroAgentCore/Host/AgentHost.hpp"

#include "WendroAgentCore/Host/AgentHostPieces.hpp"

#include "WendroConnectorKit/Dispatch/HostServices.hpp"

namespace wendro {

namespace {

bool hasPendingTransition(const ConnectorRef& ref) { return ref.kind != ConnectorKind::acp; }

}  // namespace

asio::awaitable<void> AgentHost::controlConnector(ConnectorRef ref, ConnectorControl action) {
    using Refusal = ConnectorControlRefusal;
    if (!isReady_ || isShuttingDown_) throw Refusal(Refusal::Reason::unavailable);
    if (!controls_.begin(ref, registrar_)) throw Refusal(Refusal::Reason::busy);

    try {
        if (action != ConnectorControl::start) {
            (void)co_await setConnector(ref, false);
            // A restart is a real restart: the start below begins only after the stop ended.
            if (hasPendingTransition(ref)) co_await services_.orchestration->awaitTransition(ref.kind);
        }
        if (isShuttingDown_) {
            controls_.end(ref, registrar_);
            throw Refusal(Refusal::Reason::unavailable);
        }
        if (action != ConnectorControl::stop) (void)co_await setConnector(ref, true);
        co_await refresh();
    } catch (const Refusal&) {
        throw;
    } catch (...) {
        controls_.end(ref, registrar_);
        throw;
    }
    controls_.end(ref, registrar_);
}

}  // namespace wendro
