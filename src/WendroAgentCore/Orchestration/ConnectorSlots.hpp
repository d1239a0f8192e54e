#pragma once

// The places where each agent's connector plugs into the orchestration. A slot holds the
// factory that builds the connector from the host's parts and says which life it leads; the
// orchestration decides when to build, register, start and stop it. A missing slot means this
// build has no such connector: its agent may still be detected, but it never claims it can start
// a task.
//
// Every interface here is used on the main context; a connector hops to its own executor inside
// its operations. Operations never throw unless they say so.

#include "WendroAgentCore/Artifacts/LocalToolAPI.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/PermissionInspection.hpp"
#include "WendroConnectorKit/Dispatch/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Dispatch/TaskConnector.hpp"
#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Acp/AcpDiscovery.hpp"
#include "WendroConnectors/Codex/CodexBridgeDescriptor.hpp"
#include "WendroConnectors/Codex/CodexConnector.hpp"
#include "WendroProtocol/AgentInfo.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

// A connector's report of its health; reaches the host weakly.
using ConnectorHealthCallback = std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;
using CodexConnectorStatus = CodexConnector::Status;

// One agent's connector as the orchestration drives it.
class AgentConnection {
public:
    virtual ~AgentConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    // A reader that comes with the connector rather than with the slot; registered with it.
    virtual std::shared_ptr<MessageReader> reader() { return nullptr; }
    virtual asio::awaitable<void> start() { co_return; }
    // Ends what it runs; it can be started again.
    virtual asio::awaitable<void> stop() { co_return; }
    // The last stop, when the daemon ends.
    virtual asio::awaitable<void> shutdown() { co_await stop(); }
    // Reports its health again (after a change on the computer that it may not have seen).
    virtual asio::awaitable<void> reportHealth() { co_return; }
};

// Codex: the connector over one app-server (the host's own child or a desktop bridge).
class CodexDesktopHandoff {
public:
    virtual ~CodexDesktopHandoff() = default;
    // False while a phone command runs on it or it drives a live task; otherwise it refuses
    // phone commands from now on and answers true.
    virtual asio::awaitable<bool> requestDesktopHandoff() = 0;
};

// Claude Code: the requests of its hooks.
class ClaudeHooks {
public:
    virtual ~ClaudeHooks() = default;
    // A request to "/hooks/claude" that passed the hook server's checks.
    virtual asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) = 0;
};

// The ACP hub with its discovery, manifest watcher and reverse socket.
class AcpHubControl {
public:
    virtual ~AcpHubControl() = default;
    // The host's active flag; the change to false ends every agent process.
    virtual asio::awaitable<void> setActive(bool active) = 0;
    virtual asio::awaitable<std::set<std::string>> runningAgentIds() = 0;
    virtual asio::awaitable<void> refreshSessionLists() = 0;
    // The manifests the last applied discovery rejected.
    virtual const std::vector<AcpManifestProblem>& manifestProblems() const = 0;
    // Discovery again, for agent programs installed or removed since the last one; the hub
    // changes only when the result differs. Returns at once.
    virtual void recheckPrograms() = 0;
    // Discovery again, as recheckPrograms; returns once its result (and that of a discovery
    // asked for meanwhile) has been applied.
    virtual asio::awaitable<void> discover() = 0;
};

// DeepSeek Harness: its embedded agent and the web host it is linked to.
class DshWebHost {
public:
    virtual ~DshWebHost() = default;
    virtual asio::awaitable<void> stopEmbeddedAcp() = 0;
    virtual asio::awaitable<std::optional<int>> webPort() = 0;
};

// What the orchestration hands a connector it builds.
struct ConnectorContext {
    ConnectorHealthCallback health{};
    // Republishes the host's connector rows (health, discovery results).
    std::function<asio::awaitable<void>()> changed{};
    // Asks the session observer of the same agent to poll now.
    std::function<asio::awaitable<void>()> sessionsChanged{};
    // Codex: the desktop bridge to connect over (none: the host's own app-server), and who hears
    // the app-server's status (from any thread).
    std::optional<CodexBridgeDescriptor> bridge{};
    std::function<void(CodexConnectorStatus)> codexStatus{};
};

struct AgentSlot {
    // When the connector is built, what registers it with the dispatcher, and what starts and
    // stops it. "The gate" is: paired, not replaced, not shutting down.
    enum class Life {
        // Built at its first start and kept; registered and started whenever the gate and its
        // switch are on, stopped when either goes off (Codex, Claude Code).
        gated,
        // Built and registered once the gate is on; each phone turn is a run of its own, and the
        // runs end whenever the gate or the switch is off (Pi, Hermes).
        perTurn,
        // Built with the host; registered and started while the gate and the switch are on and
        // its program is there (OpenClaw).
        gateway,
        // Built with the host and registered once the gate is on; runs while the switch is on and
        // it is installed, paired or not, and its embedded agent stops while the gate is off
        // (DeepSeek Harness).
        local,
        // Built and started with the host's services; registered once the gate is on and told
        // each change of it (the ACP hub).
        hub,
    };

    // Its row's kind and display name (the name its observers' status texts use).
    ConnectorKind kind = ConnectorKind::codex;
    std::string displayName{};
    Life life = Life::gated;
    // Where it stops in the shutdown, lowest first (ties in the table's order).
    int shutdownOrder = 0;
    // None when this computer cannot run it (no program, no home, no transport).
    std::function<std::shared_ptr<AgentConnection>(const HostParts&, ConnectorContext)> make{};
    // Its message reader, registered at start-up in the table's order; empty: none.
    std::function<std::shared_ptr<MessageReader>(const HostParts&)> reader{};
    // Its sessions on the computer, which an observer polls (a provider called at each poll)
    // while its switch is on and it is installed; empty: no observer.
    std::function<SessionObserver::Provider(const HostParts&)> sessions{};

    // Codex only.
    struct Desktop {
        // The desktop bridge that advertises itself now; empty: the one in the data folder's
        // "codex-desktop-bridge".
        std::function<std::optional<CodexBridgeDescriptor>()> bridgeDescriptor{};
        // Whether that bridge answers ready as that instance; empty: the loopback status probe.
        std::function<asio::awaitable<bool>(CodexBridgeDescriptor)> bridgeReady{};
        // False where no desktop app's bridge can ever run: the sharing refresh then does not look.
        bool desktopBridges = true;
        // Codex's own history of threads, polled by the host's Codex observer from start-up to
        // shutdown whatever the connector does; empty: no observer.
        std::function<SessionObserver::Provider(const HostParts&)> history{};
    };
    std::optional<Desktop> desktop{};
    // Claude Code only: brings hooks that are installed up to the current script; true when it
    // rewrote anything. Throws when Claude Code's settings cannot be read or written. Empty:
    // nothing to upgrade.
    std::function<bool(const HostParts&)> upgradeHooks{};
};

// --- The local tool API ------------------------------------------------------------------------

// What the tool API asks of the host besides its parts: its preview sharing at the moment of a
// request (none where the host offers no previews) and who hears of each preview shared.
struct ToolAPIHost {
    LocalToolAPI::PreviewsProvider previews{};
    LocalToolAPI::PreviewShared previewShared{};
};

// --- All of them -------------------------------------------------------------------------------

struct ConnectorSlots {
    // In the table's order, which is the order the readers are registered in.
    std::vector<AgentSlot> agents;
    // The handler of the local tool API that agents call back into; empty: no tool server.
    std::function<LocalHookServer::Handler(const HostParts&, ToolAPIHost)> toolAPI{};
    // How the tool server words its own refusals; empty: plain text.
    LocalHookServer::ErrorResponder toolAPIErrors{};
    // Whether a secure input field (a password box) waits on the computer; empty (as on Linux):
    // never.
    std::function<bool()> secureInputWaiting{};
    // The built-in agents' presence probes as the registry runs them, answered in one list; while
    // the daemon runs they are asked again now and then, and a different answer rescans the
    // connectors. Empty: programs installed or removed later are seen at the next rescan only.
    std::function<std::vector<ConnectorProbe>()> presence{};
    // Where the probes look (blocks); they run again after a change there. Empty: they run again
    // every presenceFallbackInterval.
    std::function<std::vector<std::string>()> presenceWatched{};

    // The kind's slot; none when this build has no connector for it.
    const AgentSlot* find(ConnectorKind kind) const;
    // Whether this build has a connector for the kind.
    bool has(ConnectorKind kind) const;
};

}  // namespace wendro
