#pragma once

// Claude Code in the orchestration: its connector on the host's parts, the requests of its hooks,
// the upgrade of hooks an older version installed, and its message reader.

#include "WendroAgentCore/Orchestration/AgentSlot.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"

#include <functional>
#include <memory>

namespace wendro {

// The connector's side of its hooks.
class ClaudeHooks {
public:
    virtual ~ClaudeHooks() = default;
    // A request to "/hooks/claude" that passed the hook server's checks.
    virtual asio::awaitable<LocalHookServer::Reply> handleHookRequest(LocalHookServer::Request request) = 0;
};

// The Claude Code slot's hooks, brought up to the current script before each start.
struct ClaudeHooksUpgrade final : SlotExtension {
    // True when it rewrote anything. Throws when Claude Code's settings cannot be read or written.
    std::function<bool(const HostParts&)> upgrade{};
};

AgentSlot claudeCodeSlot();
std::shared_ptr<MessageReader> claudeMessageReader(const HostParts& parts);

}  // namespace wendro
