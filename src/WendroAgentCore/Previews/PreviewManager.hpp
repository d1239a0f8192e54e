#pragma once

// Preview sharing: shares a port, a managed command, a folder or an in-process handler with the
// phone through a relay tunnel, replaces an earlier preview of the same task and target once the
// new one stands, holds at most `maxActive` (the workspace's own preview not counted), and ends
// previews on request, at expiry, when their tunnel ends, and at shutdown.

#include "WendroProtocol/Artifact.hpp"
#include "WendroConnectorKit/Runtime/Actor.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Previews/DevServerLaunching.hpp"
#include "WendroAgentCore/Previews/PreviewOrigin.hpp"
#include "WendroAgentCore/Previews/PreviewRelayAPI.hpp"
#include "WendroAgentCore/Previews/PreviewShareRules.hpp"
#include "WendroAgentCore/Previews/PreviewTask.hpp"
#include "WendroAgentCore/Previews/PreviewTunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class PreviewSharing {
public:
    virtual ~PreviewSharing() = default;
    virtual boost::asio::awaitable<Artifact> share(std::string taskId, PreviewOrigin origin,
                                                   std::optional<std::string> title) = 0;
    // Any held preview; a caller acting for one task checks that the preview is that task's.
    virtual boost::asio::awaitable<void> stop(std::string previewId) = 0;
    virtual boost::asio::awaitable<std::vector<ActivePreview>> activePreviews() = 0;
    // Refuses further shares for good and stops everything.
    virtual boost::asio::awaitable<void> stopAll() = 0;
};

class PreviewManager final : public PreviewSharing, public Actor, public std::enable_shared_from_this<PreviewManager> {
public:
    // Nothing when this computer is not paired; never fails.
    using Credentials = std::function<boost::asio::awaitable<std::optional<RelayCredentials>>()>;
    // Told whenever a preview stops, on the manager; must not wait for it.
    using OnEnded = std::function<void(const std::string& taskId, const std::string& previewId, const PreviewOrigin& origin)>;

    struct Options {
        std::shared_ptr<PreviewRelayAPI> api;
        Credentials credentials;
        std::shared_ptr<PreviewTunnelTransport> transport;
        std::shared_ptr<DevServerLaunching> devServers;
        Clock* clock = nullptr;  // required
        std::size_t maxActive = 5;
        PreviewTunnel::Configuration tunnelConfiguration{};
        double connectWaitTimeout = 5;
        OnEnded onEnded;
    };

    static std::shared_ptr<PreviewManager> make(const boost::asio::any_io_executor& executor, Options options);
    // Who hears of ended previews, when it is built after the manager; before the first share.
    void setOnEnded(OnEnded onEnded) { options_.onEnded = std::move(onEnded); }
    PreviewManager(const boost::asio::any_io_executor& executor, Options options);

    boost::asio::awaitable<Artifact> share(std::string taskId, PreviewOrigin origin, std::optional<std::string> title) override;
    boost::asio::awaitable<void> stop(std::string previewId) override;
    boost::asio::awaitable<std::vector<ActivePreview>> activePreviews() override;
    boost::asio::awaitable<void> stopAll() override;

private:
    struct Entry {
        ActivePreview info;
        PreviewTarget target;
        std::chrono::system_clock::time_point createdAt;
        std::shared_ptr<PreviewTunnel> tunnel;
        std::shared_ptr<DevServerHandle> devServer;
        PreviewTask expiry;
    };
    struct ShareResult;

    boost::asio::awaitable<Artifact> shareHere(std::string taskId, PreviewOrigin origin, std::optional<std::string> title);
    boost::asio::awaitable<Artifact> startPreview(std::string taskId, PreviewOrigin origin, std::optional<std::string> title);
    boost::asio::awaitable<void> replaceEarlier(std::string taskId, PreviewTarget target, std::string keep, bool adopt);
    std::shared_ptr<PreviewTunnel> makeTunnel(const std::string& previewId, const PreviewOrigin& serve,
                                              std::chrono::system_clock::time_point expiresAt);
    PreviewTask scheduleExpiry(const std::string& previewId, std::chrono::system_clock::time_point expiresAt);
    boost::asio::awaitable<void> tunnelEnded(std::string previewId);
    boost::asio::awaitable<void> stopPreview(std::string previewId, bool deleteOnRelay);
    boost::asio::awaitable<void> deleteOnRelay(std::string previewId, bool enabled);
    boost::asio::awaitable<void> stopAllHere();
    std::size_t countedEntries(const std::string& taskId, const PreviewTarget& target) const;

    static boost::asio::awaitable<void> runShare(std::weak_ptr<PreviewManager> weak, std::string taskId, PreviewOrigin origin,
                                                 std::optional<std::string> title, std::shared_ptr<ShareResult> result);
    static boost::asio::awaitable<void> expiryTimer(std::weak_ptr<PreviewManager> weak, Clock* clock, std::string previewId,
                                                    Clock::Duration delay);
    static boost::asio::awaitable<void> stopDetached(std::weak_ptr<PreviewManager> weak, std::string previewId,
                                                     bool deleteOnRelay);
    static boost::asio::awaitable<void> tunnelEndedDetached(std::weak_ptr<PreviewManager> weak, std::string previewId);
    static boost::asio::awaitable<std::optional<PreviewTunnelEndpoint>> tunnelEndpoint(std::weak_ptr<PreviewManager> weak,
                                                                                       std::string previewId);
    static boost::asio::awaitable<void> stopDevServer(std::shared_ptr<DevServerHandle> server);

    boost::asio::any_io_executor executor_;
    Options options_;
    std::map<std::string, Entry> entries_;
    std::size_t reservations_ = 0;  // counted shares in progress
    std::map<std::string, PreviewTask> inFlight_;
    bool shuttingDown_ = false;
};

}  // namespace wendro
