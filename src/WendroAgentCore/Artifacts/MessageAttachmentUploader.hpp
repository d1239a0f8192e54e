#pragma once

// Turns the images that agents' transcripts show into attachments the phone can open: each image
// gets a stable id (HMAC of the agent id and its bytes under this host's key), is checked, uploaded
// once (two at a time) and remembered in attachment-index.json until it expires. Pictures the
// phone itself sent are registered by the inbox, so their reappearance needs no upload. Runs on
// the main context; file reads go to the blocking pool.

#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"
#include "WendroConnectorKit/Transcripts/TranscriptEntry.hpp"
#include "WendroAgentCore/Artifacts/ArtifactService.hpp"

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace wendro {

class MessageAttachmentUploader final : public MessageAttachmentResolving,
                                        public std::enable_shared_from_this<MessageAttachmentUploader> {
public:
    static constexpr std::size_t maxImagesPerMessage = 4;
    static constexpr std::size_t maxUploads = 2;
    static constexpr std::size_t maxFileStamps = 2048;
    static constexpr std::chrono::seconds reuseMargin{600};
    static constexpr std::chrono::seconds unknownExpiry{604'800};
    static constexpr const char* keyFileName = "attachment-id-key";

    struct IndexEntry {
        MessageAttachment attachment;
        std::chrono::system_clock::time_point expiresAt;
        bool operator==(const IndexEntry&) const = default;
    };

    struct Dependencies {
        std::filesystem::path indexURL;
        ArtifactService::Uploader uploader;
        std::function<std::chrono::system_clock::time_point()> now;
        std::shared_ptr<BlockingPool> pool;
    };

    // Reads (or makes) the key file beside the index, then the index.
    static std::shared_ptr<MessageAttachmentUploader> make(Dependencies dependencies);

    asio::awaitable<ResolvedAttachments> resolveAttachments(std::vector<TranscriptEntry> entries, std::string agentId) override;
    asio::awaitable<void> uploadPendingAttachments() override;
    // An image already on the relay (the phone's own), under the id its bytes get for the agent.
    void registerUploaded(const Bytes& bytes, MessageAttachment attachment, const std::string& agentId,
                          std::chrono::system_clock::time_point expiresAt);
    std::string deriveID(const std::string& agentId, std::span<const std::uint8_t> bytes) const;

    const std::map<std::string, IndexEntry>& index() const { return index_; }

private:
    struct Pending {
        std::variant<std::string, Bytes> bytes;  // a file's path, or inline bytes
        std::string agentId;
    };
    struct FileStamp {
        std::int64_t size;
        std::int64_t modified;
        std::string id;
    };
    struct Upload;

    explicit MessageAttachmentUploader(Dependencies dependencies);
    void loadKey();
    void loadIndex();
    void saveIndex();
    asio::awaitable<std::optional<std::pair<std::string, std::variant<std::string, Bytes>>>> attachmentID(
        const ImageSource& image, const std::string& agentId);
    void enqueue(const std::string& id, Pending pending);
    static asio::awaitable<void> upload(std::weak_ptr<MessageAttachmentUploader> weak, std::string id, Pending pending,
                                        std::shared_ptr<Upload> done);
    asio::awaitable<void> acquireSlot();
    void releaseSlot();

    Dependencies d_;
    Crypto::Key32 idKey_{};
    std::map<std::string, IndexEntry> index_;
    std::map<std::string, Pending> queue_;
    std::vector<std::string> queueOrder_;
    std::map<std::string, std::shared_ptr<Upload>> inFlight_;
    std::set<std::string> unusable_;
    std::map<std::string, FileStamp> fileStamps_;
    std::size_t runningUploads_ = 0;
    std::deque<std::shared_ptr<OneShotContinuation<void>>> slotWaiters_;
};

}  // namespace wendro
