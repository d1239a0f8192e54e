#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"

#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Network/URLSession.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroAgentCore/Relay/RelayAPI.hpp"
#include "WendroAgentCore/Relay/RelayAPIError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::inbox); }

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RelayAPIError& relay) {
        if (relay.status() == 404) return relay.body();
        return relay.what();
    } catch (const std::exception& other) {
        if (*other.what()) return other.what();
    } catch (...) {
    }
    return describeException(error);
}

asio::awaitable<AttachmentInbox::Download> downloadFromRelay(
    std::function<asio::awaitable<std::optional<RelayCredentials>>()> credentials, URLSession* session, std::string uploadId) {
    auto current = co_await credentials();
    if (!current) throw AttachmentInboxError::notPaired();
    RelayAPI api(current->relayURL, *session);
    auto fetched = co_await api.fetchUpload(std::move(uploadId), *current);
    co_return AttachmentInbox::Download{std::move(fetched.bytes), std::move(fetched.contentType)};
}

void removeQuietly(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

AttachmentInbox::AttachmentInbox(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.download || !d_.pool) throw std::invalid_argument("the attachment inbox needs a downloader and a pool");
    if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
}

bool AttachmentInbox::isValidCommandId(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

std::optional<std::string> AttachmentInbox::fileExtension(std::string_view contentType) {
    std::string_view type = contentType;
    for (std::size_t start = 0; start <= contentType.size();) {
        const auto end = std::min(contentType.find(';', start), contentType.size());
        if (end > start) {
            type = contentType.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    const std::string lower = UnicodeText::asciiLowercased(type);
    if (lower == "image/jpeg" || lower == "image/jpg") return "jpg";
    if (lower == "image/png") return "png";
    if (lower == "image/heic") return "heic";
    if (lower == "image/webp") return "webp";
    if (lower == "image/gif") return "gif";
    return std::nullopt;
}

AttachmentInbox::Downloader AttachmentInbox::relayDownloader(
    std::function<asio::awaitable<std::optional<RelayCredentials>>()> credentials, URLSession& session) {
    return [credentials, session = &session](std::string uploadId) {
        return downloadFromRelay(credentials, session, std::move(uploadId));
    };
}

asio::awaitable<ImageFiles> AttachmentInbox::receiveAttachments(std::string commandId,
                                                                std::vector<MessageAttachment> attachments,
                                                                std::string agentId) {
    if (!isValidCommandId(commandId)) throw AttachmentInboxError::invalidCommandId();
    if (attachments.size() > static_cast<std::size_t>(maxAttachments)) throw AttachmentInboxError::tooMany(maxAttachments);
    if (attachments.empty()) co_return ImageFiles{};
    const std::filesystem::path folder = d_.root / commandId;

    // All at once; the first failure cancels the others, and the group ends once each has ended.
    auto executor = co_await asio::this_coro::executor;
    using Job = decltype(asio::co_spawn(executor, d_.download(std::string()), asio::deferred));
    std::vector<Job> jobs;
    jobs.reserve(attachments.size());
    for (const auto& attachment : attachments)
        jobs.push_back(asio::co_spawn(executor, d_.download(attachment.artifactId), asio::deferred));
    auto [order, errors, downloads] = co_await asio::experimental::make_parallel_group(std::move(jobs))
                                          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    std::exception_ptr firstFailure;
    for (std::size_t index : order)
        if (errors[index]) {
            firstFailure = errors[index];
            break;
        }
    if (firstFailure) {
        auto remove = [folder] { removeQuietly(folder); };
        co_await d_.pool->run(std::move(remove));
        throw AttachmentInboxError::downloadFailed(failureText(firstFailure));
    }

    std::vector<std::pair<std::filesystem::path, const Bytes*>> files;
    for (std::size_t k = 0; k < attachments.size(); ++k) {
        auto extension = fileExtension(attachments[k].contentType);
        if (!extension) extension = fileExtension(downloads[k].contentType);
        files.emplace_back(folder / (std::to_string(k + 1) + "." + extension.value_or("bin")), &downloads[k].data);
    }
    auto save = [folder, &files]() -> std::optional<std::string> {
        removeQuietly(folder);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            removeQuietly(folder);
            return error.message();
        }
        for (const auto& [path, bytes] : files) {
            try {
                AtomicFile::write(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
            } catch (const std::exception& failure) {
                removeQuietly(folder);
                return describeException(failure);
            }
        }
        return std::nullopt;
    };
    if (auto failure = co_await d_.pool->run(std::move(save))) throw AttachmentInboxError::saveFailed(*failure);

    ImageFiles saved;
    for (const auto& [path, bytes] : files) saved.push_back(path.string());
    if (d_.registerUploaded) {
        const auto expiry = d_.now() + retention;
        for (std::size_t k = 0; k < attachments.size(); ++k)
            d_.registerUploaded(downloads[k].data, attachments[k], agentId, expiry);
    }
    co_return saved;
}

void AttachmentInbox::cleanUp() const {
    std::error_code error;
    std::filesystem::directory_iterator entries(d_.root, error);
    if (error) return;
    const auto cutoff = d_.now() - retention;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
        if (modified >= cutoff) continue;
        std::error_code failure;
        std::filesystem::remove_all(entry.path(), failure);
        if (failure) log().error("清理手机发来的图失败 ", logPublic(name), "：", logPublic(failure.message()));
    }
}

}  // namespace wendro
