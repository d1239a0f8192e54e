#include "WendroAgentCore/Orchestration/PreviewEvents.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroAgentCore/Artifacts/LocalToolAPI.hpp"
#include "WendroAgentCore/Previews/PreviewManager.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace wendro {

std::shared_ptr<PreviewSharing> PreviewEvents::previewSharing() const {
    const auto& capabilities = parts_.host.capabilities;
    if (capabilities && capabilities->previews == false) return nullptr;
    return parts_.previews;
}

void PreviewEvents::listen(std::weak_ptr<PreviewEvents> self) {
    if (!parts_.previews) return;
    parts_.previews->setOnEnded([self, executor = parts_.executor](const std::string& taskId, const std::string& previewId,
                                                                   const PreviewOrigin& origin) {
        spawnTask(executor, "orchestration.previewEnded", previewEnded(self, taskId, previewId, origin));
    });
}

ToolAPIHost PreviewEvents::toolAPIHost(std::weak_ptr<PreviewEvents> self) {
    ToolAPIHost toolHost;
    toolHost.previews = [self] { return previewSharingNow(self); };
    toolHost.previewShared = [self, executor = parts_.executor](PreviewShareEvent event) {
        spawnTask(executor, "orchestration.previewShared", previewShared(self, std::move(event)));
    };
    return toolHost;
}

boost::asio::awaitable<std::shared_ptr<PreviewSharing>> PreviewEvents::previewSharingNow(std::weak_ptr<PreviewEvents> weak) {
    if (auto self = weak.lock()) {
        auto executor = self->parts_.executor;
        self.reset();
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    auto self = weak.lock();
    co_return self ? self->previewSharing() : nullptr;
}

boost::asio::awaitable<void> PreviewEvents::previewShared(std::weak_ptr<PreviewEvents> weak, PreviewShareEvent event) {
    auto self = weak.lock();
    if (!self || self->owner_.shuttingDown()) co_return;
    (void)event;  // this host renders no thumbnails of its previews
    co_await self->owner_.refreshSharing();
    co_await refreshHost(self->owner_.host());
}

boost::asio::awaitable<void> PreviewEvents::previewEnded(std::weak_ptr<PreviewEvents> weak, std::string taskId,
                                                         std::string previewId, PreviewOrigin origin) {
    auto self = weak.lock();
    if (!self) co_return;
    (void)self->parts_.store->removeArtifact(taskId, previewId);
    co_await refreshHost(self->owner_.host());
    co_await self->stopWorkspaceWhenUnused(std::move(origin));
}

boost::asio::awaitable<void> PreviewEvents::stopWorkspaceWhenUnused(PreviewOrigin origin) {
    const auto* inProcess = std::get_if<InProcessOrigin>(&origin.value);
    if (!inProcess || inProcess->key != WorkspaceService::previewKey) co_return;
    if (auto workspace = workspace_) co_await workspace->disableExclusively();
}

}  // namespace wendro
