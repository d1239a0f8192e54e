#pragma once

// Uploads, when the phone asks, a file that a task's conversation refers to: images (checked, as
// they are), videos and PDF documents only. Every upload is remembered in fetch-index.json under
// the file's path, size and modification time, so an unchanged file is reused while its upload has
// more than ten minutes left; asks for one file at the same time share one upload, and a video
// whose preparation was refused is refused again at once for ten minutes. Runs on the main
// context; reads go to the blocking pool.

#include "WendroConnectorKit/Dispatch/HostServices.hpp"
#include "WendroAgentCore/Artifacts/ArtifactService.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

class BlockingPool;

class FileFetchService final : public FileFetching, public std::enable_shared_from_this<FileFetchService> {
public:
    static constexpr std::int64_t maxImageFileBytes = 64ll << 20;
    static constexpr std::chrono::seconds reuseMargin{600};
    static constexpr std::chrono::seconds videoRefusalTime{600};
    static constexpr std::chrono::seconds unknownExpiry{604'800};

    struct IndexEntry {
        std::string artifactId;
        std::optional<std::string> posterId;
        std::string contentType;
        std::chrono::system_clock::time_point expiresAt;
        bool operator==(const IndexEntry&) const = default;
    };

    struct Dependencies {
        std::filesystem::path indexURL;
        ArtifactService::Uploader uploader;
        ArtifactService::PrepareVideo prepareVideo;
        std::function<std::chrono::system_clock::time_point()> now;
        std::function<std::string()> makeId;
        std::shared_ptr<BlockingPool> pool;
    };

    static std::shared_ptr<FileFetchService> make(Dependencies dependencies);

    // `file` is the dispatcher's descriptor of the regular file at `path`: it is what is read.
    asio::awaitable<Artifact> fetchFile(std::string path, UniqueFd file) override;
    asio::awaitable<std::optional<Artifact>> cachedFetch(std::string path) override;

    // "<path>|<size>|<modification time in ms>", for regular files only.
    static std::string fetchKey(const std::string& path, const struct stat& info);
    const std::map<std::string, IndexEntry>& index() const { return index_; }

private:
    explicit FileFetchService(Dependencies dependencies);
    struct Job;
    asio::awaitable<IndexEntry> fetchBody(std::string path, std::shared_ptr<UniqueFd> file) const;
    Artifact artifactFor(const std::string& path, const IndexEntry& entry) const;
    void loadIndex();
    void saveIndex();

    Dependencies d_;
    std::map<std::string, IndexEntry> index_;
    std::map<std::string, std::shared_ptr<Job>> inFlight_;
    std::map<std::string, std::pair<ArtifactServiceError, std::chrono::system_clock::time_point>> videoFailures_;
};

}  // namespace wendro
