#include "WendroAgentCore/Orchestration/RemoteControlAutoStart.hpp"

#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroAgentCore/Host/OrchestratedHost.hpp"
#include "WendroAgentCore/Workspace/WorkspaceService.hpp"

#include <exception>
#include <functional>
#include <optional>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::model); }

}  // namespace

bool RemoteControlAutoStart::remoteControlWanted() const {
    auto h = owner_.host();
    if (!h || h->isShuttingDown() || !workspace_) return false;
    // The Linux identity says false: its hooks stay cleared.
    const auto& capabilities = parts_.host.capabilities;
    if (capabilities && capabilities->remoteControl == false) return false;
    return h->keyFingerprint().has_value();  // credentials with a 32-byte pair key
}

boost::asio::awaitable<void> RemoteControlAutoStart::updateRemoteControlHooks(std::weak_ptr<RemoteControlAutoStart> self) {
    const std::uint64_t generation = ++remoteControlAutoStartGeneration_;
    if (remoteControlWanted()) {
        parts_.store->setOnRemoteControlNeeded([self, executor = parts_.executor](const std::string& taskId) {
            if (self.lock()) spawnTask(executor, "orchestration.remoteControlStart", autoStartRemoteControl(self, taskId));
        });
        std::function<bool()> probe = slots_.secureInputWaiting;
        if (!probe) probe = [] { return false; };
        if (remoteControlAutoStartGeneration_ == generation) parts_.store->setRemoteControlProbe(std::move(probe));
    } else {
        parts_.store->setRemoteControlProbe(nullptr);
        if (remoteControlAutoStartGeneration_ == generation) parts_.store->setOnRemoteControlNeeded(nullptr);
    }
    co_return;
}

// Each call enables anew; the workspace's own gate serialises enables and disables.
boost::asio::awaitable<void> RemoteControlAutoStart::autoStartRemoteControl(std::weak_ptr<RemoteControlAutoStart> weak,
                                                                            std::string taskId) {
    auto self = weak.lock();
    if (!self) co_return;
    auto workspace = self->workspace_;
    auto h = self->owner_.host();
    if (!workspace || !h || h->isShuttingDown() || !h->keyFingerprint()) co_return;
    std::optional<Artifact> artifact;
    std::exception_ptr failure;
    try {
        artifact = co_await workspace->enable(taskId, std::string(remoteControlTitle));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().error("自动开启远程操作失败：", logPublic(describeException(failure)));
        co_return;
    }
    (void)self->parts_.store->recordArtifact(std::move(*artifact), taskId, std::nullopt);
    co_await self->owner_.refreshSharing();
}

}  // namespace wendro
