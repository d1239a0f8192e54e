#include "WendroAgentCore/Artifacts/FileFetchService.hpp"

#include "WendroProtocol/InternetDateTime.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/DoneSignal.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Artifacts/ImageTranscoder.hpp"
#include "WendroAgentCore/Artifacts/IndexFile.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::fetchFile); }

ArtifactServiceError refusal(std::string text) { return ArtifactServiceError(std::move(text), 400); }

std::string byteCount(std::int64_t bytes) { return VideoPreparer::formatByteCount(bytes); }

std::string nameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string extensionOf(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

// The bytes behind the descriptor, at most `limit`; the size check comes before the read.
Bytes readDescriptor(int fd, std::int64_t limit, const std::string& name, const std::string& tooLarge) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw refusal("文件在校验之后变了：" + name);
    if (info.st_size > limit) throw refusal("文件太大（" + byteCount(info.st_size) + "），" + tooLarge);
    try {
        return GuardedFile::read(fd, static_cast<std::size_t>(info.st_size));
    } catch (const std::system_error& error) {
        throw refusal("读不了文件 " + name + "：" + std::strerror(error.code().value()));
    }
}

std::string imageRefusal(const ImageTranscoder::Failure& failure, std::size_t size, const std::string& name) {
    return std::visit(
        [&](const auto& reason) -> std::string {
            using T = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<T, ImageTranscoder::TooManyPixels>)
                return "图片尺寸太大（" + std::to_string(reason.width) + "×" + std::to_string(reason.height) +
                       "），最多 1 亿像素：" + name;
            else if constexpr (std::is_same_v<T, ImageTranscoder::TooLarge>)
                return "文件太大（" + byteCount(static_cast<std::int64_t>(reason.size)) + "），单个文件最多 10 MiB";
            else if constexpr (std::is_same_v<T, ImageTranscoder::NeedsReencoding>)
                return "这台电脑没法缩小图片，只能原样传长边不超过 2048、不超过 1 MiB 的图（这张 " +
                       std::to_string(reason.width) + "×" + std::to_string(reason.height) + "、" +
                       byteCount(static_cast<std::int64_t>(size)) + "）：" + name;
            else return "读不出这张图：" + name;
        },
        failure.reason);
}

struct Prepared {
    Bytes bytes;
    std::string contentType;
};

// What goes to the relay for an image or a PDF, read from the checked descriptor.
Prepared prepareDocument(int fd, const std::string& path, const std::string& contentType) {
    const std::string name = nameOf(path);
    if (contentType == "application/pdf") {
        Bytes bytes = readDescriptor(fd, ArtifactService::maxArtifactBytes, name, "单个文件最多 10 MiB");
        if (bytes.size() < 5 || std::memcmp(bytes.data(), "%PDF-", 5) != 0) throw refusal("这不是有效的 PDF：" + name);
        return {std::move(bytes), contentType};
    }
    Bytes bytes = readDescriptor(fd, FileFetchService::maxImageFileBytes, name, "图片最多 64 MiB");
    try {
        auto output = ImageTranscoder::transcode(bytes);
        std::string type = output.contentType;
        return {std::move(bytes), std::move(type)};
    } catch (const ImageTranscoder::Failure& failure) {
        throw refusal(imageRefusal(failure, bytes.size(), name));
    }
}

Bytes readPrepared(const std::string& path) {
    GuardedFile file = GuardedFile::open(path);
    if (!file) throw refusal("读不了文件 " + path + "：" + (file.error ? std::strerror(file.error) : "不是普通文件"));
    try {
        return GuardedFile::read(file.fd.get(), static_cast<std::size_t>(ArtifactService::maxArtifactBytes) + 1);
    } catch (const std::system_error& error) {
        throw refusal("读不了文件 " + path + "：" + std::strerror(error.code().value()));
    }
}

}  // namespace

// One upload under way, awaited by every ask for the same file.
struct FileFetchService::Job {
    std::optional<IndexEntry> entry;
    std::exception_ptr error;
    DoneSignal done;

    asio::awaitable<IndexEntry> result() {
        co_await done.wait();
        if (error) std::rethrow_exception(error);
        co_return *entry;
    }
};

std::shared_ptr<FileFetchService> FileFetchService::make(Dependencies dependencies) {
    auto service = std::shared_ptr<FileFetchService>(new FileFetchService(std::move(dependencies)));
    service->loadIndex();
    return service;
}

FileFetchService::FileFetchService(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.uploader || !d_.pool) throw std::invalid_argument("the file fetch service needs an uploader and a pool");
    if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
    if (!d_.makeId) d_.makeId = [] { return RandomID::make(16); };
    if (!d_.prepareVideo) d_.prepareVideo = ArtifactService::defaultPrepareVideo(d_.pool);
}

std::string FileFetchService::fetchKey(const std::string& path, const struct stat& info) {
    const double seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    return path + "|" + std::to_string(info.st_size) + "|" + std::to_string(std::llround(seconds * 1000));
}

Artifact FileFetchService::artifactFor(const std::string& path, const IndexEntry& entry) const {
    Artifact artifact;
    artifact.id = entry.artifactId;
    artifact.kind = entry.contentType.starts_with("image/")   ? ArtifactKind::image
                    : entry.contentType.starts_with("video/") ? ArtifactKind::video
                                                              : ArtifactKind::file;
    artifact.title = nameOf(path);
    artifact.createdAt = ProtocolJSON::timestamp(d_.now());
    artifact.contentType = entry.contentType;
    artifact.expiresAt = ProtocolJSON::timestamp(entry.expiresAt);
    artifact.posterId = entry.posterId;
    return artifact;
}

asio::awaitable<std::optional<Artifact>> FileFetchService::cachedFetch(std::string path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) co_return std::nullopt;
    auto found = index_.find(fetchKey(path, info));
    if (found == index_.end() || found->second.expiresAt <= d_.now() + reuseMargin) co_return std::nullopt;
    co_return artifactFor(path, found->second);
}

namespace {

asio::awaitable<void> runJob(std::weak_ptr<FileFetchService> weak, asio::awaitable<FileFetchService::IndexEntry> body,
                             std::function<void(std::optional<FileFetchService::IndexEntry>, std::exception_ptr)> done) {
    std::optional<FileFetchService::IndexEntry> entry;
    std::exception_ptr error;
    try {
        entry = co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    if (weak.lock()) done(std::move(entry), error);
}

}  // namespace

asio::awaitable<Artifact> FileFetchService::fetchFile(std::string path, UniqueFd file) {
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw refusal("文件已经不在了：" + nameOf(path));
    const std::string key = fetchKey(path, info);
    if (auto found = index_.find(key); found != index_.end() && found->second.expiresAt > d_.now() + reuseMargin)
        co_return artifactFor(path, found->second);
    if (auto running = inFlight_.find(key); running != inFlight_.end()) {
        auto job = running->second;
        auto entry = co_await job->result();
        co_return artifactFor(path, entry);
    }
    if (auto failed = videoFailures_.find(key); failed != videoFailures_.end() && failed->second.second > d_.now())
        throw failed->second.first;

    auto job = std::make_shared<Job>();
    inFlight_[key] = job;
    const bool video = MediaType::contentType(extensionOf(path)).starts_with("video/");
    std::weak_ptr<FileFetchService> weak = weak_from_this();
    // The job records its own outcome, so it always leaves the table, whoever waits for it.
    auto done = [weak, key, job, video](std::optional<IndexEntry> entry, std::exception_ptr error) {
        auto self = weak.lock();
        if (!self) return;
        self->inFlight_.erase(key);
        if (entry) {
            self->index_[key] = *entry;
            self->saveIndex();
            log().info("按需取回已上传：type=", logPublic(entry->contentType),
                       " poster=", logPublic(std::string(entry->posterId ? "true" : "false")));
        } else if (video) {
            try {
                std::rethrow_exception(error);
            } catch (const ArtifactServiceError& refused) {
                if (refused.status == 400) {
                    const auto now = self->d_.now();
                    std::erase_if(self->videoFailures_, [now](const auto& item) { return item.second.second <= now; });
                    self->videoFailures_.insert_or_assign(key, std::pair{refused, now + videoRefusalTime});
                }
            } catch (...) {
            }
        }
        job->entry = std::move(entry);
        job->error = error;
        job->done.finish();
    };
    auto shared = std::make_shared<UniqueFd>(std::move(file));
    auto executor = co_await asio::this_coro::executor;
    spawnTask(executor, "fetch.job", runJob(weak, fetchBody(path, shared), std::move(done)));
    auto entry = co_await job->result();
    co_return artifactFor(path, entry);
}

asio::awaitable<FileFetchService::IndexEntry> FileFetchService::fetchBody(std::string path,
                                                                          std::shared_ptr<UniqueFd> file) const {
    const auto start = d_.now();
    const std::string name = nameOf(path);
    std::string contentType = MediaType::contentType(extensionOf(path));
    Bytes bytes;
    if (contentType.starts_with("video/")) {
        auto prepared = co_await d_.prepareVideo(path, ArtifactService::maxArtifactBytes);
        std::exception_ptr failure;
        try {
            const std::string prepared_path = prepared.url.string();
            auto read = [prepared_path] { return readPrepared(prepared_path); };
            bytes = co_await d_.pool->run(std::move(read));
            if (static_cast<std::int64_t>(bytes.size()) > ArtifactService::maxArtifactBytes)
                throw refusal("视频太大（" + byteCount(static_cast<std::int64_t>(bytes.size())) + "），单个产物最多 10 MiB");
            if (prepared.isTemporary) contentType = "video/mp4";
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            prepared.discard();
            std::rethrow_exception(failure);
        }
        const std::string id = d_.makeId();
        std::optional<ArtifactUploadResponse> response;
        try {
            response = co_await ArtifactService::upload(d_.uploader, id, std::move(bytes), contentType);
        } catch (...) {
            failure = std::current_exception();
        }
        prepared.discard();
        if (failure) std::rethrow_exception(failure);
        auto expiry = parseInternetDateTime(response->expiresAt);
        co_return IndexEntry{id, std::nullopt, contentType, expiry ? *expiry : start + unknownExpiry};
    }
    const bool image = contentType.starts_with("image/") && contentType != "image/svg+xml";
    if (!image && contentType != "application/pdf") throw refusal("不支持取回这种文件：" + name);
    auto read = [file, path, contentType] { return prepareDocument(file->get(), path, contentType); };
    Prepared prepared = co_await d_.pool->run(std::move(read));
    if (static_cast<std::int64_t>(prepared.bytes.size()) > ArtifactService::maxArtifactBytes)
        throw refusal("文件太大（" + byteCount(static_cast<std::int64_t>(prepared.bytes.size())) + "），单个文件最多 10 MiB");
    const std::string id = d_.makeId();
    auto response = co_await ArtifactService::upload(d_.uploader, id, std::move(prepared.bytes), prepared.contentType);
    auto expiry = parseInternetDateTime(response.expiresAt);
    co_return IndexEntry{id, std::nullopt, prepared.contentType, expiry ? *expiry : start + unknownExpiry};
}

void FileFetchService::loadIndex() {
    auto file = IndexFile::read(d_.indexURL, log());
    if (!file) return;
    for (const auto& [key, value] : file->entries.items()) {
        try {
            IndexEntry entry;
            entry.artifactId = value.at("artifactId").get<std::string>();
            entry.contentType = value.at("contentType").get<std::string>();
            if (value.contains("posterId") && !value["posterId"].is_null())
                entry.posterId = value["posterId"].get<std::string>();
            auto expiry = parseInternetDateTime(value.at("expiresAt").get<std::string>());
            if (!expiry) continue;
            entry.expiresAt = *expiry;
            index_[key] = std::move(entry);
        } catch (const std::exception&) {
            // A bad entry is dropped on its own.
        }
    }
}

void FileFetchService::saveIndex() {
    const auto now = d_.now();
    std::erase_if(index_, [now](const auto& item) { return item.second.expiresAt <= now; });
    nlohmann::json entries = nlohmann::json::object();
    for (const auto& [key, entry] : index_) {
        nlohmann::json value = {{"artifactId", entry.artifactId},
                                {"contentType", entry.contentType},
                                {"expiresAt", ProtocolJSON::timestamp(entry.expiresAt)}};
        if (entry.posterId) value["posterId"] = *entry.posterId;
        entries[key] = std::move(value);
    }
    IndexFile::write(d_.indexURL, 1, std::move(entries), log());
}

}  // namespace wendro
