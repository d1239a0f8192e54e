#pragma once

// Claude Code in the orchestration: its connector on the host's parts, the requests of its hooks,
// the upgrade of hooks an older version installed, and its message reader.

#include "WendroAgentCore/Orchestration/AgentSlot.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

// The connector's side of its hooks.
class ClaudeHooks {
public:
    virtual ~ClaudeHooks() = default;
    // A request to "/hooks/claude" that passed the hook server's checks.
    virtual asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) = 0;
};

// This program's hooks in Claude Code's settings.
struct ClaudeHookSettings final : SlotExtension {
    // Brings hooks that are installed up to the current script, before each start; true when it
    // rewrote anything. Throws when Claude Code's settings cannot be read or written.
    std::function<bool(const HostParts&)> upgrade{};
    // Installs or removes them; none on success, else the text for the user. Empty: neither.
    std::function<std::optional<std::string>(bool install)> setInstalled{};
};

AgentSlot claudeCodeSlot();
std::shared_ptr<MessageReader> claudeMessageReader(const HostParts& parts);

}  // namespace wendro
