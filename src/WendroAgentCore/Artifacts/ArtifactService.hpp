#pragma once

// Turns what an agent shares into artifacts of its task: files, screenshots and videos are
// uploaded to the relay sealed, links only recorded. Every refusal is an ArtifactServiceError
// whose text reaches the agent word for word. Runs on the main context; file reads go to the
// blocking pool.

#include "WendroProtocol/Artifact.hpp"
#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentToolOffer.hpp"
#include "WendroAgentCore/Artifacts/ArtifactServiceError.hpp"
#include "WendroAgentCore/Artifacts/RelayUploader.hpp"
#include "WendroAgentCore/Artifacts/VideoPreparer.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class BlockingPool;
class TaskStore;

class ArtifactService {
public:
    static constexpr std::int64_t maxArtifactBytes = 10 * 1024 * 1024;
    static constexpr std::size_t maxLinkLength = 2048;
    static constexpr std::size_t maxTitleLength = 80;

    // Puts the bytes on the relay under the artifact id (the host's: RelayUploader::make).
    using Uploader = ArtifactUploader;
    using PrepareVideo =
        std::function<asio::awaitable<VideoPreparer::Prepared>(std::filesystem::path file, std::int64_t limit)>;

    struct Dependencies {
        std::shared_ptr<TaskStore> store;
        Uploader uploader;
        std::function<std::chrono::system_clock::time_point()> now;
        std::function<std::string()> makeId;  // default: 16 random bytes, URL-safe Base64
        PrepareVideo prepareVideo;            // default: VideoPreparer on the pool
        std::shared_ptr<BlockingPool> pool;
        std::string home;  // for a leading "~"
        // What the refusals may point to instead.
        AgentToolOffer offer = AgentToolOffer::thisHost();
    };

    struct UploadedVideo {
        std::string id;
        std::optional<std::string> posterId;
        std::string contentType;
        ArtifactUploadResponse response;
        std::optional<double> duration;
        bool transcoded = false;
    };

    explicit ArtifactService(Dependencies dependencies);

    const AgentToolOffer& offer() const { return d_.offer; }
    // The refusal of a preview where there is no preview sharing.
    static std::string previewsRefusal(const AgentToolOffer& offer);
    static std::string previewsRefusalInEnglish(const AgentToolOffer& offer);

    asio::awaitable<Artifact> shareFile(std::string taskId, std::string path, std::optional<std::string> title);
    asio::awaitable<Artifact> shareScreenshot(std::string taskId, Bytes png, std::string title);
    asio::awaitable<Artifact> shareLink(std::string taskId, std::string text, std::optional<std::string> title);
    // The title is used as given.
    asio::awaitable<Artifact> uploadVideo(std::string taskId, std::filesystem::path file, std::string contentType,
                                          std::string title);
    asio::awaitable<Artifact> uploadArtifact(std::string taskId, Bytes bytes, std::string contentType, std::string title);

    // The uploader's failures as ArtifactServiceError (502 for the relay's, unchanged for its own).
    static asio::awaitable<ArtifactUploadResponse> upload(Uploader uploader, std::string id, Bytes bytes,
                                                          std::string contentType);
    static asio::awaitable<UploadedVideo> uploadPreparedVideo(std::filesystem::path file, std::string contentType,
                                                              PrepareVideo prepareVideo, bool uploadPoster,
                                                              std::function<std::string()> makeId, Uploader uploader,
                                                              std::shared_ptr<BlockingPool> pool);
    static PrepareVideo defaultPrepareVideo(std::shared_ptr<BlockingPool> pool);

    static std::string relayFailureMessage(int status, const std::string& body);
    static std::string relayFailureInEnglish(int status, const std::string& body);
    static bool isLoopbackHost(std::string_view host);
    static bool isImageContentType(std::string_view contentType);
    static std::string fileTitle(const std::optional<std::string>& title, const std::string& path);

private:
    Dependencies d_;
};

}  // namespace wendro
