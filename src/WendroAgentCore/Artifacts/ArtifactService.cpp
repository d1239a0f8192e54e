#include "WendroAgentCore/Artifacts/ArtifactService.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/ProtocolVersion.hpp"
#include "WendroProtocol/URL.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/UncachedURLSession.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Platform/MediaType.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"
#include "WendroConnectorKit/Transport/WebSocketTransport.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

#include <cstring>
#include <set>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::artifacts); }

ArtifactServiceError refusal(std::string text, std::string english) {
    return ArtifactServiceError(std::move(text), 400, std::move(english));
}

ArtifactServiceError unreadableFile(const std::string& path, const std::string& reason) {
    return refusal("读不了文件 " + path + "：" + reason, "Cannot read the file " + path + ": " + reason + ".");
}

std::string cut(std::string_view text, std::size_t count) { return std::string(UnicodeText::characterPrefix(text, count)); }

std::string trimmedText(std::string_view text) { return std::string(UnicodeText::trimmed(text)); }

// A title comes from the agent and is shown on the phone: no control character reaches its screen.
std::string titleText(std::string_view text) { return UnicodeText::printable(UnicodeText::trimmed(text)); }

// "." and ".." resolved, no trailing slash; nothing is looked up on disk.
std::string standardized(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

std::string byteCount(std::int64_t bytes) { return VideoPreparer::formatByteCount(bytes); }

ArtifactServiceError tooLarge(const std::string& what, const std::string& english, std::size_t bytes) {
    const std::string size = byteCount(static_cast<std::int64_t>(bytes));
    return refusal(what + "（" + size + "），单个产物最多 10 MiB", english + " (" + size + "); a share holds at most 10 MiB.");
}

std::string extensionOf(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    return extension.empty() ? extension : extension.substr(1);
}

bool isPlainExtension(std::string_view extension) {
    if (extension.empty() || extension.size() > 16) return false;
    for (char c : extension)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// The bytes of the regular file at `path`, read from a descriptor opened without blocking and
// without following a final link; refusals in the sharing texts.
Bytes readSharedFile(const std::string& path, std::int64_t limit, bool checkAttributes, const AgentToolOffer& offer) {
    GuardedFile file = GuardedFile::open(path);
    if (!file) {
        switch (*file.failure) {
        case GuardedFile::Failure::missing: throw refusal("文件不存在：" + path, "File not found: " + path);
        case GuardedFile::Failure::link:
            throw refusal("读不了文件 " + path + "：这是符号链接，请分享它指向的文件",
                          "Cannot read the file " + path + ": it is a symbolic link; share the file it points to.");
        case GuardedFile::Failure::notRegular:
            if (PlatformPath::isDirectory(path) && offer.previews)
                throw refusal(path + " 是目录。要把静态网页给手机看，请用 share_preview 的 directory",
                              path + " is a folder. To show a static site on the phone, use share_preview with directory.");
            if (PlatformPath::isDirectory(path))
                throw refusal(path + " 是目录，只能分享单个文件：请分享目录里的文件；网页请截图后分享截图",
                              path +
                                  " is a folder; only single files can be shared: share a file in it, or a "
                                  "screenshot of a web page.");
            throw refusal("读不了文件 " + path + "：不是普通文件",
                          "Cannot read the file " + path + ": it is not a regular file.");
        case GuardedFile::Failure::other: throw unreadableFile(path, std::strerror(file.error));
        }
    }
    if (checkAttributes && file.info.st_size > limit)
        throw refusal("文件太大（" + byteCount(file.info.st_size) + "），单个产物最多 10 MiB。可以先压缩或截取一部分",
                      "The file is too large (" + byteCount(file.info.st_size) +
                          "); a share holds at most 10 MiB. Compress it or share a part of it.");
    try {
        return GuardedFile::read(file.fd.get(), static_cast<std::size_t>(limit) + 1);
    } catch (const std::system_error& error) {
        throw unreadableFile(path, std::strerror(error.code().value()));
    }
}

}  // namespace

std::string ArtifactService::previewsRefusal(const AgentToolOffer& offer) {
    if (offer.previews) return "预览功能尚未启用";
    return "这台电脑不能分享网页预览：要给手机看页面，请截图，再用 share（MCP 工具 share_file）把截图发过去";
}

std::string ArtifactService::previewsRefusalInEnglish(const AgentToolOffer& offer) {
    if (offer.previews) return "Preview sharing is not switched on yet.";
    return "This computer cannot share web previews: to show a page on the phone, take a screenshot and share it "
           "with share_file.";
}

ArtifactService::ArtifactService(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.store || !d_.uploader || !d_.pool)
        throw std::invalid_argument("the artifact service needs a store, an uploader and a pool");
    if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
    if (!d_.makeId) d_.makeId = [] { return RandomID::make(16); };
    if (!d_.prepareVideo) d_.prepareVideo = defaultPrepareVideo(d_.pool);
    if (d_.home.empty()) d_.home = PlatformPath::homeDirectory();
}

bool ArtifactService::isImageContentType(std::string_view contentType) {
    static const std::set<std::string, std::less<>> images = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                              "image/bmp", "image/heic", "image/heif"};
    return images.contains(UnicodeText::asciiLowercased(contentType));
}

std::string ArtifactService::fileTitle(const std::optional<std::string>& title, const std::string& path) {
    std::string base = title ? titleText(*title) : std::string();
    if (base.empty()) base = titleText(std::filesystem::path(path).filename().string());
    base = cut(base, maxTitleLength);
    const std::string extension = extensionOf(path);
    if (!isPlainExtension(extension)) return base;
    const std::string own = extensionOf(base);
    if (UnicodeText::asciiLowercased(own) == UnicodeText::asciiLowercased(extension) || MediaType::sameType(own, extension))
        return base;
    return cut(base, maxTitleLength - 1 - extension.size()) + "." + extension;
}

asio::awaitable<Artifact> ArtifactService::shareFile(std::string taskId, std::string path, std::optional<std::string> title) {
    const std::string expanded = PlatformPath::expandingTilde(UnicodeText::trimmed(path), d_.home);
    if (expanded.empty()) throw refusal("缺少 path", "The path is missing.");
    if (!PlatformPath::isAbsolute(expanded))
        throw refusal("path 必须是绝对路径：" + path, "path must be an absolute path: " + path);
    const std::string file = standardized(expanded);
    const std::string contentType = MediaType::contentType(extensionOf(file));
    const bool video = contentType.starts_with("video/");
    std::string shownTitle;
    if (isImageContentType(contentType) || video) {
        shownTitle = title ? titleText(*title) : std::string();
        if (shownTitle.empty()) shownTitle = titleText(std::filesystem::path(file).filename().string());
        shownTitle = cut(shownTitle, maxTitleLength);
    } else {
        shownTitle = fileTitle(title, file);
    }
    if (video) {
        // Checked as any shared file first: the preparer reads it by its path.
        auto check = [file, offer = d_.offer] { (void)readSharedFile(file, 0, false, offer); };
        co_await d_.pool->run(std::move(check));
        co_return co_await uploadVideo(std::move(taskId), file, contentType, std::move(shownTitle));
    }
    auto read = [file, offer = d_.offer] { return readSharedFile(file, maxArtifactBytes, true, offer); };
    Bytes bytes = co_await d_.pool->run(std::move(read));
    if (static_cast<std::int64_t>(bytes.size()) > maxArtifactBytes)
        throw tooLarge("文件太大", "The file is too large", bytes.size());
    co_return co_await uploadArtifact(std::move(taskId), std::move(bytes), contentType, std::move(shownTitle));
}

asio::awaitable<Artifact> ArtifactService::shareScreenshot(std::string taskId, Bytes png, std::string title) {
    if (png.empty()) throw refusal("图片是空的", "The image is empty.");
    if (static_cast<std::int64_t>(png.size()) > maxArtifactBytes)
        throw tooLarge("图片太大", "The image is too large", png.size());
    std::string shown = titleText(title);
    if (shown.empty()) shown = "截图";
    co_return co_await uploadArtifact(std::move(taskId), std::move(png), "image/png", cut(shown, maxTitleLength));
}

bool ArtifactService::isLoopbackHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string lower = UnicodeText::asciiLowercased(host);
    return lower.ends_with(".localhost") || lower == "localhost" || lower == "127.0.0.1" || lower == "::1" ||
           lower == "0.0.0.0" || lower.starts_with("127.");
}

asio::awaitable<Artifact> ArtifactService::shareLink(std::string taskId, std::string text, std::optional<std::string> title) {
    const std::string link = trimmedText(text);
    if (link.empty()) throw refusal("缺少 url", "The url is missing.");
    if (UnicodeText::characterCount(link) > maxLinkLength)
        throw refusal("链接太长（超过 " + std::to_string(maxLinkLength) + " 字符）",
                      "The link is too long (over " + std::to_string(maxLinkLength) + " characters).");
    auto url = URL::parse(link);
    const std::string scheme = url ? UnicodeText::asciiLowercased(url->scheme) : std::string();
    if (!url || (scheme != "http" && scheme != "https") || !url->host || url->host->empty())
        throw refusal("只能分享 http 或 https 链接：" + link, "Only http or https links can be shared: " + link);
    if (isLoopbackHost(*url->host))
        throw refusal(
            *url->host + (d_.offer.previews
                              ? " 是这台电脑自己的地址，手机打不开。本机网页请用 share_preview（port 或 directory）"
                              : " 是这台电脑自己的地址，手机打不开。" + previewsRefusal(d_.offer)),
            *url->host + (d_.offer.previews ? " is this computer's own address, which the phone cannot open. Share a local "
                                              "page with share_preview (port or directory)."
                                            : " is this computer's own address, which the phone cannot open. " +
                                                  previewsRefusalInEnglish(d_.offer)));
    const std::string defaultTitle = link.substr(std::min(link.size(), url->scheme.size() + 3));
    std::string shown = title ? titleText(*title) : std::string();
    if (shown.empty()) shown = UnicodeText::printable(defaultTitle);
    Artifact artifact;
    artifact.id = d_.makeId();
    artifact.kind = ArtifactKind::link;
    artifact.title = cut(shown, maxTitleLength);
    artifact.createdAt = ProtocolJSON::timestamp(d_.now());
    artifact.url = link;
    (void)d_.store->recordArtifact(artifact, taskId, std::nullopt);
    co_return artifact;
}

asio::awaitable<Artifact> ArtifactService::uploadArtifact(std::string taskId, Bytes bytes, std::string contentType,
                                                          std::string title) {
    const std::string id = d_.makeId();
    const bool image = isImageContentType(contentType);
    auto response = co_await upload(d_.uploader, id, std::move(bytes), contentType);
    Artifact artifact;
    artifact.id = id;
    artifact.kind = image ? ArtifactKind::image : ArtifactKind::file;
    artifact.title = std::move(title);
    artifact.createdAt = ProtocolJSON::timestamp(d_.now());
    artifact.contentType = contentType;
    artifact.size = response.size;
    artifact.expiresAt = response.expiresAt;
    (void)d_.store->recordArtifact(artifact, taskId, std::nullopt);
    log().info("产物已上传：kind=", logPublic(std::string(image ? "image" : "file")), " size=", logPublic(response.size));
    co_return artifact;
}

asio::awaitable<Artifact> ArtifactService::uploadVideo(std::string taskId, std::filesystem::path file, std::string contentType,
                                                       std::string title) {
    auto video = co_await uploadPreparedVideo(std::move(file), std::move(contentType), d_.prepareVideo, true, d_.makeId,
                                              d_.uploader, d_.pool);
    Artifact artifact;
    artifact.id = video.id;
    artifact.kind = ArtifactKind::video;
    artifact.title = std::move(title);
    artifact.createdAt = ProtocolJSON::timestamp(d_.now());
    artifact.contentType = video.contentType;
    artifact.size = video.response.size;
    artifact.expiresAt = video.response.expiresAt;
    artifact.posterId = video.posterId;
    artifact.duration = video.duration;
    (void)d_.store->recordArtifact(artifact, taskId, std::nullopt);
    log().info("视频已上传：size=", logPublic(video.response.size),
               " transcoded=", logPublic(std::string(video.transcoded ? "true" : "false")),
               " poster=", logPublic(std::string(video.posterId ? "true" : "false")));
    co_return artifact;
}

asio::awaitable<ArtifactService::UploadedVideo> ArtifactService::uploadPreparedVideo(
    std::filesystem::path file, std::string contentType, PrepareVideo prepareVideo, bool uploadPoster,
    std::function<std::string()> makeId, Uploader uploader, std::shared_ptr<BlockingPool> pool) {
    VideoPreparer::Prepared prepared;
    try {
        prepared = co_await prepareVideo(file, maxArtifactBytes);
    } catch (const ArtifactServiceError&) {
        throw;
    } catch (const std::exception& error) {
        throw refusal("处理视频失败：" + describeException(error), "Preparing the video failed: " + describeException(error));
    }
    std::exception_ptr failure;
    UploadedVideo result;
    try {
        const std::string path = prepared.url.string();
        auto read = [path] {
            GuardedFile opened = GuardedFile::open(path);
            if (!opened && opened.error) throw unreadableFile(path, std::strerror(opened.error));
            if (!opened)
                throw refusal("读不了文件 " + path + "：不是普通文件",
                              "Cannot read the file " + path + ": it is not a regular file.");
            return GuardedFile::read(opened.fd.get(), static_cast<std::size_t>(maxArtifactBytes) + 1);
        };
        Bytes bytes = co_await pool->run(std::move(read));
        if (static_cast<std::int64_t>(bytes.size()) > maxArtifactBytes)
            throw tooLarge("视频太大", "The video is too large", bytes.size());
        if (uploadPoster && prepared.poster) {
            result.posterId = makeId();
            (void)co_await upload(uploader, *result.posterId, Bytes(*prepared.poster), "image/jpeg");
        }
        result.contentType = prepared.isTemporary ? "video/mp4" : contentType;
        result.id = makeId();
        result.response = co_await upload(uploader, result.id, std::move(bytes), result.contentType);
        result.duration = prepared.duration;
        result.transcoded = prepared.isTemporary;
    } catch (...) {
        failure = std::current_exception();
    }
    prepared.discard();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

std::string ArtifactService::relayFailureInEnglish(int status, const std::string& body) {
    switch (status) {
    case 401:
    case 403:
        return "The relay refused this computer's credentials: the pairing may have been revoked; pair again on the computer.";
    case 409: return "The share's id clashed; try once more.";
    case 413: return body.empty() ? "The file is over the relay's limit of 10 MiB." : body;
    case 429: return "Too many uploads (the relay allows 120 an hour); try again later.";
    default: return "Uploading to the relay failed (HTTP " + std::to_string(status) + ").";
    }
}

std::string ArtifactService::relayFailureMessage(int status, const std::string& body) {
    switch (status) {
    case 401:
    case 403: return "Relay 拒绝了本机的凭据：配对可能已被撤销，请在电脑上重新配对";
    case 409: return "产物 id 冲突，请重试一次";
    case 413: return body.empty() ? "文件超过 Relay 的 10 MiB 上限" : body;
    case 429: return "上传太频繁（Relay 限速每小时 120 次），请稍后再试";
    default: return "上传到 Relay 失败（HTTP " + std::to_string(status) + "）";
    }
}

asio::awaitable<ArtifactUploadResponse> ArtifactService::upload(Uploader uploader, std::string id, Bytes bytes,
                                                                std::string contentType) {
    try {
        co_return co_await uploader(std::move(id), std::move(bytes), std::move(contentType));
    } catch (const ArtifactServiceError&) {
        throw;
    } catch (const RelayAPIError& error) {
        throw ArtifactServiceError(relayFailureMessage(error.status(), error.body()), 502,
                                   relayFailureInEnglish(error.status(), error.body()));
    } catch (const ProtocolIncompatibilityError& error) {
        const bool relayOutdated = error.verdict == ProtocolIncompatibility::relayOutdated;
        throw ArtifactServiceError(relayOutdated ? "Relay 版本太旧，低于这版 Wendro 的要求，请先升级 Relay"
                                                 : "电脑上的 Wendro 版本太旧，Relay 已不再接受，请先升级 Wendro",
                                   502,
                                   relayOutdated ? "The relay is older than this Wendro needs; upgrade the relay first."
                                                 : "This computer's Wendro is too old for the relay; upgrade Wendro first.");
    } catch (const std::exception& error) {
        throw ArtifactServiceError("上传到 Relay 失败：" + describeException(error), 502,
                                   "Uploading to the relay failed: " + describeException(error));
    }
}

namespace {

asio::awaitable<VideoPreparer::Prepared> prepareOnPool(std::shared_ptr<BlockingPool> pool, std::filesystem::path file,
                                                       std::int64_t limit) {
    auto job = [file, limit] { return VideoPreparer::prepare(file, limit); };
    co_return co_await pool->run(std::move(job));
}

}  // namespace

ArtifactService::PrepareVideo ArtifactService::defaultPrepareVideo(std::shared_ptr<BlockingPool> pool) {
    return [pool](std::filesystem::path file, std::int64_t limit) { return prepareOnPool(pool, std::move(file), limit); };
}

}  // namespace wendro
