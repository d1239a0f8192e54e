#include "WendroAgentCore/Orchestration/ToolAPISlot.hpp"

#include "WendroAgentCore/Artifacts/ArtifactService.hpp"
#include "WendroAgentCore/Artifacts/LocalToolAPI.hpp"
#include "WendroAgentCore/Orchestration/HostParts.hpp"

#include <stdexcept>

namespace wendro {

namespace {

asio::awaitable<bool> hasCredentials(std::function<asio::awaitable<std::optional<RelayCredentials>>()> credentials) {
    co_return (co_await credentials()).has_value();
}

}  // namespace

LocalHookServer::Handler toolAPIHandler(const HostParts& parts, ToolAPIHost host) {
    if (!parts.relayCredentials) throw std::invalid_argument("the tool API needs the host's relay credentials");
    Clock* clock = parts.clock;
    ArtifactService::Dependencies artifacts;
    artifacts.store = parts.store;
    artifacts.uploader = RelayUploader::make(parts.relayCredentials, RelayUploader::sessionAPI(*parts.urlSession));
    artifacts.now = [clock] { return clock->now(); };
    artifacts.pool = parts.blockingPool;
    artifacts.home = parts.files.home.string();
    artifacts.offer = AgentToolOffer::of(parts.host);
    LocalToolAPI::Dependencies api;
    api.executor = parts.executor;
    api.registry = parts.taskContexts;
    api.store = parts.store;
    api.artifacts = std::make_unique<ArtifactService>(std::move(artifacts));
    api.isPaired = [credentials = parts.relayCredentials] { return hasCredentials(credentials); };
    api.previews = std::move(host.previews);
    api.previewShared = std::move(host.previewShared);
    api.home = parts.files.home.string();
    api.clock = clock;
    return LocalToolAPI(std::move(api)).handler();
}

}  // namespace wendro
