#pragma once

// The places where each agent's connector plugs into the orchestration. A slot holds the
// factory that builds the connector from the host's parts; the orchestration decides when to
// build, register, start and stop it. An empty slot means this build has no such connector:
// its agent may still be detected, but it never claims it can start a task.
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

// A connector's report of its health (OpenClaw, DeepSeek Harness); reaches the host weakly.
using ConnectorHealthCallback = std::function<asio::awaitable<void>(ConnectorInfo::Status, std::optional<std::string>)>;

// --- Codex -------------------------------------------------------------------------------------

using CodexConnectorStatus = CodexConnector::Status;

// One Codex connector over one app-server (the host's own child or a desktop bridge). Built
// once and kept across stops; only a desktop-bridge handover replaces it.
class CodexConnection {
public:
    virtual ~CodexConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    virtual asio::awaitable<void> start() = 0;
    virtual asio::awaitable<void> stop() = 0;
    // False while a phone command runs on it or it drives a live task; otherwise it refuses
    // phone commands from now on and answers true.
    virtual asio::awaitable<bool> requestDesktopHandoff() = 0;
};

struct CodexSlot {
    using StatusObserver = std::function<void(CodexConnectorStatus)>;
    // A connector on the host's own app-server (no descriptor) or on that desktop bridge; none
    // when no codex executable can be found. The observer may be called from any thread.
    std::function<std::shared_ptr<CodexConnection>(const HostParts&, std::optional<CodexBridgeDescriptor>,
                                                   StatusObserver)>
        make{};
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

// --- Claude Code -------------------------------------------------------------------------------

class ClaudeConnection {
public:
    virtual ~ClaudeConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    // A request to "/hooks/claude" that passed the hook server's checks.
    virtual asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) = 0;
    // The first scan of the sessions on the computer; the connector repeats it by itself.
    virtual asio::awaitable<void> sweepComputerSessions() = 0;
    // Answers every held request, ends its own processes and its periodic work.
    virtual void shutdown() = 0;
};

struct ClaudeSlot {
    std::function<std::shared_ptr<ClaudeConnection>(const HostParts&)> make{};
    // Brings hooks that are installed up to the current script; true when it rewrote anything.
    // Throws when Claude Code's settings cannot be read or written. Empty: nothing to upgrade.
    std::function<bool(const HostParts&)> upgradeHooks{};
};

// --- Pi and Hermes: one command line per phone turn ---------------------------------------------

class RunConnection {
public:
    virtual ~RunConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    // Ends the turns in progress; waits for nothing.
    virtual void endRuns() = 0;
};

struct RunSlot {
    // `onRunFinished` asks the session observer of the same source to poll now.
    std::function<std::shared_ptr<RunConnection>(const HostParts&, std::function<asio::awaitable<void>()> onRunFinished)>
        make{};
    // The session source the observer polls (a provider called at each poll); empty: no observer.
    std::function<SessionObserver::Provider(const HostParts&)> sessions{};
};

// --- OpenClaw ----------------------------------------------------------------------------------

class GatewayConnection {
public:
    virtual ~GatewayConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual asio::awaitable<void> reportHealth() = 0;
};

struct OpenClawSlot {
    std::function<std::shared_ptr<GatewayConnection>(const HostParts&, ConnectorHealthCallback)> make{};
};

// --- DeepSeek Harness --------------------------------------------------------------------------

class DshConnection {
public:
    virtual ~DshConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    virtual void start() = 0;
    // Stops its loop, web link and embedded agent; it can be started again.
    virtual asio::awaitable<void> stop() = 0;
    virtual asio::awaitable<void> stopEmbeddedAcp() = 0;
    virtual asio::awaitable<void> shutdown() = 0;
    virtual asio::awaitable<void> reportHealth() = 0;
    virtual asio::awaitable<std::optional<int>> webPort() = 0;
};

struct DshSlot {
    std::function<std::shared_ptr<DshConnection>(const HostParts&, ConnectorHealthCallback)> make{};
};

// --- ACP agents --------------------------------------------------------------------------------

// The hub of the ACP agents with its discovery, manifest watcher and reverse socket.
class AcpHubConnection {
public:
    virtual ~AcpHubConnection() = default;
    virtual std::shared_ptr<TaskConnector> taskConnector() = 0;
    virtual std::shared_ptr<MessageReader> reader() = 0;
    // Watcher, reverse socket, the first discovery, then the refresh loop; returns at once.
    virtual void start() = 0;
    // The host's active flag; the change to false ends every agent process.
    virtual asio::awaitable<void> setActive(bool active) = 0;
    virtual asio::awaitable<void> shutdown() = 0;
    virtual asio::awaitable<std::set<std::string>> runningAgentIds() = 0;
    virtual asio::awaitable<void> refreshSessionLists() = 0;
    // The manifests the last applied discovery rejected.
    virtual const std::vector<AcpManifestProblem>& manifestProblems() const = 0;
    // Discovery again, for agent programs installed or removed since the last one; the hub
    // changes only when the result differs. Returns at once.
    virtual void recheckPrograms() = 0;
};

struct AcpSlot {
    // `changed` republishes the host's connector rows (health, discovery results).
    std::function<std::shared_ptr<AcpHubConnection>(const HostParts&, std::function<asio::awaitable<void>()> changed)>
        make{};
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
    std::optional<CodexSlot> codex;
    std::optional<ClaudeSlot> claude;
    std::optional<RunSlot> pi;
    std::optional<RunSlot> hermes;
    std::optional<OpenClawSlot> openclaw;
    std::optional<DshSlot> dsh;
    std::optional<AcpSlot> acp;
    // The handler of the local tool API that agents call back into; empty: no tool server.
    std::function<LocalHookServer::Handler(const HostParts&, ToolAPIHost)> toolAPI{};
    // How the tool server words its own refusals; empty: plain text.
    LocalHookServer::ErrorResponder toolAPIErrors{};
    // Captures the system permission dialog in front of an agent; empty (as on Linux): the phone
    // is never offered one.
    PermissionInspection::Capture systemPermissionCapture{};
    // Whether a secure input field (a password box) waits on the computer; empty (as on Linux):
    // never.
    std::function<bool()> secureInputWaiting{};
    // Uploads a dialog's screenshot for the phone; empty: a relay artifact upload.
    PermissionInspection::Upload permissionScreenshotUpload{};
    // The built-in agents' presence probes as the registry runs them, answered in one list; while
    // the daemon runs they are asked again now and then, and a different answer rescans the
    // connectors. Empty: programs installed or removed later are seen at the next rescan only.
    std::function<std::vector<ConnectorProbe>()> presence{};
    // Message readers, registered with the dispatcher in this order (Codex, Claude Code, Hermes,
    // Pi, OpenClaw).
    std::vector<std::function<std::shared_ptr<MessageReader>(const HostParts&)>> readers;

    // Whether this build has a connector for the kind.
    bool has(ConnectorKind kind) const;
};

}  // namespace wendro
