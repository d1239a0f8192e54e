#pragma once

// Every place where a connector plugs into the orchestration: the agents' slots in the table's
// order, the local tool API, and the host's presence probes. A missing slot means this build has
// no such connector: its agent may still be detected, but it never claims it can start a task.

#include "WendroConnectorKit/AgentContract/AgentSlot.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendro {

struct HostParts;
class PreviewSharing;
struct PreviewShareEvent;

// What the tool API asks of the host besides its parts: its preview sharing at the moment of a
// request (none where the host offers no previews) and who hears of each preview shared
// (LocalToolAPI's PreviewsProvider and PreviewShared).
struct ToolAPIHost {
    std::function<asio::awaitable<std::shared_ptr<PreviewSharing>>()> previews{};
    std::function<void(PreviewShareEvent)> previewShared{};
};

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
