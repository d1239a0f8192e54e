#pragma once

// The pictures a phone attaches to a command: downloaded from the relay (all at once), saved as
// <root>/<command id>/<n>.<extension> for the agent, registered with the message attachment
// uploader as already on the relay, and removed after seven days. No state of its own.

#include "WendroProtocol/Sealing/Crypto.hpp"
#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroAgentCore/Relay/RelayCredentials.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendro {

class BlockingPool;
class URLSession;

class AttachmentInboxError : public std::runtime_error {
public:
    enum class Case { tooMany, downloadFailed, saveFailed, invalidCommandId, notPaired };
    AttachmentInboxError(Case value, std::string text) : std::runtime_error(std::move(text)), kind(value) {}
    static AttachmentInboxError tooMany(int limit) { return {Case::tooMany, "一次最多发 " + std::to_string(limit) + " 张图"}; }
    static AttachmentInboxError downloadFailed(const std::string& why) {
        return {Case::downloadFailed, "图片下载失败：" + why};
    }
    static AttachmentInboxError saveFailed(const std::string& why) { return {Case::saveFailed, "图片保存失败：" + why}; }
    static AttachmentInboxError invalidCommandId() { return {Case::invalidCommandId, "命令 id 不合法，无法接收图片"}; }
    static AttachmentInboxError notPaired() { return {Case::notPaired, "尚未配对手机"}; }
    Case kind;
};

class AttachmentInbox final : public AttachmentReceiving {
public:
    static constexpr std::chrono::seconds retention{604'800};
    static constexpr int maxAttachments = 4;

    struct Download {
        Bytes data;
        std::string contentType;
    };
    using Downloader = std::function<asio::awaitable<Download>(std::string uploadId)>;
    using Register = std::function<void(const Bytes&, const MessageAttachment&, const std::string& agentId,
                                        std::chrono::system_clock::time_point expiry)>;

    struct Dependencies {
        std::filesystem::path root;
        Downloader download;
        Register registerUploaded;  // optional
        std::function<std::chrono::system_clock::time_point()> now;
        std::shared_ptr<BlockingPool> pool;
    };

    explicit AttachmentInbox(Dependencies dependencies);

    asio::awaitable<ImageFiles> receiveAttachments(std::string commandId, std::vector<MessageAttachment> attachments,
                                                   std::string agentId) override;
    // Removes what is older than the retention; never fails.
    void cleanUp() const;

    static bool isValidCommandId(std::string_view id);
    static std::optional<std::string> fileExtension(std::string_view contentType);
    // The relay's uploads under the host's current credentials.
    static Downloader relayDownloader(std::function<asio::awaitable<std::optional<RelayCredentials>>()> credentials,
                                      URLSession& session);

private:
    Dependencies d_;
};

}  // namespace wendro
