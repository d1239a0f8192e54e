#include "WendroAgentCore/Artifacts/MessageAttachmentUploader.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Artifacts/ImageTranscoder.hpp"
#include "WendroAgentCore/Artifacts/IndexFile.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::attachments); }

// The whole regular file at `path` (not through a final link); none when it cannot be read.
std::optional<Bytes> readImageFile(const std::string& path) {
    GuardedFile file = GuardedFile::open(path);
    if (!file) return std::nullopt;
    try {
        return GuardedFile::read(file.fd.get(), static_cast<std::size_t>(file.info.st_size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// One upload under way; drains wait for it.
struct MessageAttachmentUploader::Upload {
    DoneSignal done;
};

std::shared_ptr<MessageAttachmentUploader> MessageAttachmentUploader::make(Dependencies dependencies) {
    auto uploader = std::shared_ptr<MessageAttachmentUploader>(new MessageAttachmentUploader(std::move(dependencies)));
    uploader->loadKey();
    uploader->loadIndex();
    return uploader;
}

MessageAttachmentUploader::MessageAttachmentUploader(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.uploader || !d_.pool) throw std::invalid_argument("the attachment uploader needs an uploader and a pool");
    if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
}

void MessageAttachmentUploader::loadKey() {
    const auto keyFile = d_.indexURL.parent_path() / keyFileName;
    if (auto stored = AtomicFile::read(keyFile, 64); stored && stored->size() == idKey_.size()) {
        std::copy(stored->begin(), stored->end(), idKey_.begin());
        return;
    }
    Crypto::randomBytes(idKey_);
    try {
        // Atomic and private, a missing folder too: a half-written key would give every picture a
        // new id.
        AtomicFile::write(keyFile, std::string_view(reinterpret_cast<const char*>(idKey_.data()), idKey_.size()), 0600);
    } catch (const std::exception&) {
        log().error("写不下附件 id 钥匙，重启后对话图片会重新上传");
    }
}

std::string MessageAttachmentUploader::deriveID(const std::string& agentId, std::span<const std::uint8_t> bytes) const {
    Bytes message(agentId.begin(), agentId.end());
    message.push_back(0);
    message.insert(message.end(), bytes.begin(), bytes.end());
    const auto mac = Crypto::hmacSha256(idKey_, message);
    return Base64URL::encode(ByteView(mac.data(), 16));
}

asio::awaitable<std::optional<std::pair<std::string, std::variant<std::string, Bytes>>>>
MessageAttachmentUploader::attachmentID(const ImageSource& image, const std::string& agentId) {
    using Result = std::pair<std::string, std::variant<std::string, Bytes>>;
    if (const auto* data = std::get_if<ImageSource::Data>(&image.value)) {
        if (data->bytes.empty()) co_return std::nullopt;
        co_return Result{deriveID(agentId, data->bytes), data->bytes};
    }
    const std::string path = std::filesystem::path(std::get<ImageSource::File>(image.value).path).lexically_normal().string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) co_return std::nullopt;
    const std::int64_t modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const std::string stampKey = agentId + std::string(1, '\0') + path;
    if (auto stamp = fileStamps_.find(stampKey);
        stamp != fileStamps_.end() && stamp->second.size == info.st_size && stamp->second.modified == modified)
        co_return Result{stamp->second.id, path};
    auto read = [path] { return readImageFile(path); };
    auto bytes = co_await d_.pool->run(std::move(read));
    if (!bytes || bytes->empty()) co_return std::nullopt;
    std::string id = deriveID(agentId, *bytes);
    if (fileStamps_.size() >= maxFileStamps) fileStamps_.clear();
    fileStamps_[stampKey] = FileStamp{info.st_size, modified, id};
    co_return Result{std::move(id), path};
}

asio::awaitable<ResolvedAttachments> MessageAttachmentUploader::resolveAttachments(std::vector<TranscriptEntry> entries,
                                                                                   std::string agentId) {
    ResolvedAttachments resolved;
    const auto now = d_.now();
    for (auto& entry : entries) {
        std::set<std::string> seen;
        std::vector<MessageAttachment> found;
        bool missing = false;
        for (const auto& image : entry.images) {
            if (seen.size() >= maxImagesPerMessage) break;
            auto identified = co_await attachmentID(image, agentId);
            if (!identified) continue;
            const std::string& id = identified->first;
            if (unusable_.contains(id) || !seen.insert(id).second) continue;
            if (auto indexed = index_.find(id); indexed != index_.end() && indexed->second.expiresAt > now + reuseMargin) {
                found.push_back(indexed->second.attachment);
            } else {
                enqueue(id, Pending{std::move(identified->second), agentId});
                missing = true;
            }
        }
        if (!found.empty()) entry.message.attachments = std::move(found);
        resolved.messages.push_back(std::move(entry.message));
        resolved.pending.push_back(missing);
    }
    co_return resolved;
}

void MessageAttachmentUploader::enqueue(const std::string& id, Pending pending) {
    if (inFlight_.contains(id) || queue_.contains(id)) return;
    queue_.emplace(id, std::move(pending));
    queueOrder_.push_back(id);
}

asio::awaitable<void> MessageAttachmentUploader::uploadPendingAttachments() {
    auto queue = std::exchange(queue_, {});
    auto order = std::exchange(queueOrder_, {});
    auto executor = co_await asio::this_coro::executor;
    for (const auto& id : order) {
        auto pending = queue.find(id);
        if (pending == queue.end() || inFlight_.contains(id)) continue;
        auto done = std::make_shared<Upload>();
        inFlight_[id] = done;
        spawnTask(executor, "attachments.upload", upload(weak_from_this(), id, std::move(pending->second), done));
        queue.erase(pending);
    }
    std::vector<std::shared_ptr<Upload>> running;
    for (const auto& [id, upload] : inFlight_) running.push_back(upload);
    for (const auto& each : running) co_await each->done.wait();
}

asio::awaitable<void> MessageAttachmentUploader::acquireSlot() {
    if (runningUploads_ < maxUploads) {
        ++runningUploads_;
        co_return;
    }
    auto waiter = OneShotContinuation<void>::create();
    slotWaiters_.push_back(waiter);
    co_await waiter->value();  // the slot passed straight to us
}

void MessageAttachmentUploader::releaseSlot() {
    if (!slotWaiters_.empty()) {
        auto next = slotWaiters_.front();
        slotWaiters_.pop_front();
        next->resumeReturning();
        return;
    }
    --runningUploads_;
}

asio::awaitable<void> MessageAttachmentUploader::upload(std::weak_ptr<MessageAttachmentUploader> weak, std::string id,
                                                        Pending pending, std::shared_ptr<Upload> done) {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->acquireSlot();
    const auto start = self->d_.now();
    enum class Outcome { uploaded, failed, unusable, vanished } outcome = Outcome::failed;
    std::optional<IndexEntry> entry;
    std::string failure;
    std::optional<Bytes> bytes;
    if (const auto* path = std::get_if<std::string>(&pending.bytes)) {
        auto read = [file = *path] { return readImageFile(file); };
        bytes = co_await self->d_.pool->run(std::move(read));
    } else {
        bytes = std::get<Bytes>(pending.bytes);
    }
    if (!bytes || self->deriveID(pending.agentId, *bytes) != id) {
        outcome = Outcome::vanished;
    } else {
        std::optional<ImageTranscoder::Output> checked;
        try {
            checked = ImageTranscoder::transcode(*bytes);
        } catch (const std::exception&) {
        }
        if (!checked || !checked->contentType.starts_with("image/")) {
            outcome = Outcome::unusable;
        } else {
            MessageAttachment attachment{id, checked->contentType, static_cast<std::int64_t>(bytes->size()), checked->width,
                                         checked->height};
            try {
                auto response = co_await self->d_.uploader(id, *bytes, checked->contentType);
                auto expiry = parseInternetDateTime(response.expiresAt);
                entry = IndexEntry{attachment, expiry ? *expiry : start + unknownExpiry};
                outcome = Outcome::uploaded;
            } catch (const std::exception& error) {
                failure = describeException(error);
            }
        }
    }
    self->releaseSlot();
    switch (outcome) {
    case Outcome::uploaded:
        self->index_[id] = *entry;
        self->unusable_.erase(id);
        self->saveIndex();
        break;
    case Outcome::failed: log().error("图片上传失败 ", logPublic(id), "：", logPublic(failure)); break;
    case Outcome::unusable:
        self->unusable_.insert(id);
        log().notice("图片解不出，不上传：", logPublic(id));
        break;
    case Outcome::vanished: log().notice("图片在排队期间变了或没了：", logPublic(id)); break;
    }
    self->inFlight_.erase(id);
    done->done.finish();
}

void MessageAttachmentUploader::registerUploaded(const Bytes& bytes, MessageAttachment attachment, const std::string& agentId,
                                                 std::chrono::system_clock::time_point expiresAt) {
    const std::string id = deriveID(agentId, bytes);
    index_[id] = IndexEntry{std::move(attachment), expiresAt};
    unusable_.erase(id);
    if (queue_.erase(id) > 0) std::erase(queueOrder_, id);
    saveIndex();
}

void MessageAttachmentUploader::loadIndex() {
    auto file = IndexFile::read(d_.indexURL, log());
    // Another version's entries are not ours to read; the next save replaces them.
    if (!file || file->version != 2) return;
    for (const auto& [key, value] : file->entries.items()) {
        try {
            auto attachment = ProtocolJSON::decodeJSON<MessageAttachment>(value.at("attachment"));
            auto expiry = parseInternetDateTime(value.at("expiresAt").get<std::string>());
            if (expiry) index_[key] = IndexEntry{std::move(attachment), *expiry};
        } catch (const std::exception&) {
            // A bad entry is dropped on its own.
        }
    }
}

void MessageAttachmentUploader::saveIndex() {
    const auto now = d_.now();
    std::erase_if(index_, [now](const auto& item) { return item.second.expiresAt <= now; });
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, entry] : index_)
        entries[key] = {{"attachment", ProtocolJSON::toValue(entry.attachment)},
                        {"expiresAt", ProtocolJSON::timestamp(entry.expiresAt)}};
    IndexFile::write(d_.indexURL, 2, std::move(entries), log());
}

}  // namespace wendro
