#pragma once

// The upload step every uploading service is given: sealed bytes to the relay under the host's
// current credentials, or a 503 refusal while the host is not paired.

#include "WendroProtocol/RelayBodies.hpp"
#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

// (artifact id, plain bytes, content type) → the relay's answer. The content type is for the
// caller's records: the relay stores sealed bytes only.
using ArtifactUploader =
    std::function<boost::asio::awaitable<ArtifactUploadResponse>(std::string artifactId, Bytes bytes, std::string contentType)>;

// The host's current credentials; none while it holds none or is gone.
using RelayCredentialsProvider = std::function<boost::asio::awaitable<std::optional<RelayCredentials>>()>;

struct RelayUploader {
    static constexpr int notPairedStatus = 503;
    static constexpr std::string_view notPairedMessage = "尚未配对手机：Wendro 还没有和手机配对，无法把产物发到手机上";
    static constexpr std::string_view notPairedEnglish =
        "No phone is paired: Wendro is not paired with a phone yet, so nothing can be sent to one.";

    // Uploads through `makeAPI` for the credentials' relay; without credentials throws
    // ArtifactServiceError(notPairedMessage, 503).
    static ArtifactUploader make(RelayCredentialsProvider credentials,
                                 std::function<std::shared_ptr<RelayAPI>(const URL&)> makeAPI);
    // RelayAPI for a base URL on `session`, which outlives the uploads.
    static std::function<std::shared_ptr<RelayAPI>(const URL&)> sessionAPI(URLSession& session);
};

}  // namespace wendro
