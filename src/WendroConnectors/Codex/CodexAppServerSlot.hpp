#pragma once

// Codex in the host's orchestration: its connector over the host's own `codex app-server` child or a
// desktop bridge, what its slot carries for the bridge handover, and the readers of Codex's own
// history.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"
#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"
#include "WendroConnectors/Codex/CodexConnectorStatus.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace wendro {

// The connector over one app-server (the host's own child or a desktop bridge).
class CodexDesktopHandoff {
public:
    virtual ~CodexDesktopHandoff() = default;
    // False while a phone command runs on it or it drives a live task; otherwise it refuses
    // phone commands from now on and answers true.
    virtual asio::awaitable<bool> requestDesktopHandoff() = 0;
};

// The Codex slot's desktop side.
struct CodexDesktop final : SlotExtension {
    // The connector over `bridge` (none: the host's own app-server); `status` hears the
    // app-server's status from any thread. None when it cannot be launched.
    std::function<std::shared_ptr<AgentConnection>(const ConnectorParts&, ConnectorContext,
                                                   std::optional<CodexBridgeDescriptor> bridge,
                                                   std::function<void(CodexConnectorStatus)> status)>
        make{};
    // The desktop bridge that advertises itself now; empty: the one in the host data folder's
    // "codex-desktop-bridge".
    std::function<std::optional<CodexBridgeDescriptor>()> bridgeDescriptor{};
    // Whether that bridge answers ready as that instance; empty: the loopback status probe.
    std::function<asio::awaitable<bool>(CodexBridgeDescriptor)> bridgeReady{};
    // False where no desktop app's bridge can ever run: the sharing refresh then does not look.
    bool desktopBridges = true;
    // Codex's own history of threads, polled by the host's Codex observer from start-up to
    // shutdown whatever the connector does; empty: no observer.
    std::function<SessionSourceProvider(const ConnectorParts&)> history{};
};

// A gated slot whose plain factory is the desktop side's without a bridge, supervised by the
// bridge handover (CodexBridgeHandover), with the desktop side and its history as extensions.
AgentSlot codexSlotWith(CodexDesktop desktop);
AgentSlot codexSlot();
// The transcripts of Codex threads, read from Codex's history database in the host's Codex home.
std::shared_ptr<MessageReader> codexMessageReader(const ConnectorParts& parts);

}  // namespace wendro
