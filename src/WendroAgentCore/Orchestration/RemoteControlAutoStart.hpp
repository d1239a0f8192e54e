#pragma once

// Remote control that starts by itself: while the host may offer it (a workspace, an identity
// that allows it, a usable pair key), the task store calls when a task waits at a secure input
// field, and the workspace's remote control is enabled for that task in a task of its own.
// Lives on the main context.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wendro {

class WorkspaceService;

class RemoteControlAutoStart {
public:
    // The workspace preview's title when remote control starts by itself.
    static constexpr std::string_view remoteControlTitle = "电脑屏幕";

    RemoteControlAutoStart(OrchestrationOwner& owner, const HostParts& parts, const ConnectorSlots& slots,
                           const std::shared_ptr<WorkspaceService>& workspace)
        : owner_(owner), parts_(parts), slots_(slots), workspace_(workspace) {}

    // Sets or clears the task store's hooks; `self` is this part as its owner's lifetime holds it.
    boost::asio::awaitable<void> updateRemoteControlHooks(std::weak_ptr<RemoteControlAutoStart> self);

private:
    // Not shutting down, a workspace, an identity that allows remote control, a usable pair key.
    bool remoteControlWanted() const;
    static boost::asio::awaitable<void> autoStartRemoteControl(std::weak_ptr<RemoteControlAutoStart> weak, std::string taskId);

    OrchestrationOwner& owner_;
    const HostParts& parts_;
    const ConnectorSlots& slots_;
    const std::shared_ptr<WorkspaceService>& workspace_;
    std::uint64_t remoteControlAutoStartGeneration_ = 0;
};

}  // namespace wendro
