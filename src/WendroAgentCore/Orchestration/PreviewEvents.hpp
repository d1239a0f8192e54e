#pragma once

// What the previews tell the orchestration: the tool API asks for preview sharing and says when
// an agent shared one; a preview's end leaves its task, and the last workspace preview to end
// turns remote control off. Lives on the main context.

#include "WendroAgentCore/Orchestration/ConnectorSlots.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace wendro {

class PreviewSharing;
class WorkspaceService;

class PreviewEvents {
public:
    PreviewEvents(OrchestrationOwner& owner, const HostParts& parts, const std::shared_ptr<WorkspaceService>& workspace)
        : owner_(owner), parts_(parts), workspace_(workspace) {}

    // None where the identity offers no previews (Linux's); the workspace's tunnels are there anyway.
    std::shared_ptr<PreviewSharing> previewSharing() const;
    // The second phase of the previews: their ends reach this part, `self` as its owner's
    // lifetime holds it.
    void listen(std::weak_ptr<PreviewEvents> self);
    ToolAPIHost toolAPIHost(std::weak_ptr<PreviewEvents> self);
    // After a preview ended: when it was the workspace's and none of the workspace's is left,
    // the workspace is disabled (its terminals stay).
    boost::asio::awaitable<void> stopWorkspaceWhenUnused(PreviewOrigin origin);

private:
    static boost::asio::awaitable<std::shared_ptr<PreviewSharing>> previewSharingNow(std::weak_ptr<PreviewEvents> weak);
    static boost::asio::awaitable<void> previewShared(std::weak_ptr<PreviewEvents> weak, PreviewShareEvent event);
    static boost::asio::awaitable<void> previewEnded(std::weak_ptr<PreviewEvents> weak, std::string taskId,
                                                     std::string previewId, PreviewOrigin origin);

    OrchestrationOwner& owner_;
    const HostParts& parts_;
    const std::shared_ptr<WorkspaceService>& workspace_;
};

}  // namespace wendro
