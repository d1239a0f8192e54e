#include "WendroAgentCore/Artifacts/RelayUploader.hpp"

#include "WendroAgentCore/Artifacts/ArtifactServiceError.hpp"

namespace wendro {

namespace asio = boost::asio;

namespace {

asio::awaitable<ArtifactUploadResponse> upload(RelayCredentialsProvider credentials,
                                               std::function<std::shared_ptr<RelayAPI>(const URL&)> makeAPI,
                                               std::string artifactId, Bytes bytes) {
    auto current = co_await credentials();
    if (!current)
        throw ArtifactServiceError(std::string(RelayUploader::notPairedMessage), RelayUploader::notPairedStatus,
                                   std::string(RelayUploader::notPairedEnglish));
    auto api = makeAPI(current->relayURL);
    co_return co_await api->uploadArtifact(std::move(bytes), std::move(artifactId), *current);
}

}  // namespace

ArtifactUploader RelayUploader::make(RelayCredentialsProvider credentials,
                                     std::function<std::shared_ptr<RelayAPI>(const URL&)> makeAPI) {
    return
        [credentials = std::move(credentials), makeAPI = std::move(makeAPI)](std::string artifactId, Bytes bytes, std::string) {
            return upload(credentials, makeAPI, std::move(artifactId), std::move(bytes));
        };
}

std::function<std::shared_ptr<RelayAPI>(const URL&)> RelayUploader::sessionAPI(URLSession& session) {
    return [&session](const URL& base) { return std::make_shared<RelayAPI>(base, session); };
}

}  // namespace wendro
