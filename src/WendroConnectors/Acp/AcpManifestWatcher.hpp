#pragma once

// Tells its owner, once the manifest folder has been quiet for a moment, that something directly
// inside it changed (any entry, any kind of change but reading). It never reads a file. inotify
// on the folder; when that cannot be set up, or a lost watch cannot be added again, it lists the
// folder every 2 seconds instead.
//
// Lives on one executor: start, stop and the change callback run there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class FolderWatch;

class AcpManifestWatcher : public std::enable_shared_from_this<AcpManifestWatcher> {
public:
    static constexpr std::chrono::milliseconds defaultDebounce{500};
    static constexpr std::chrono::milliseconds pollInterval{2000};

    static std::shared_ptr<AcpManifestWatcher> make(asio::any_io_executor executor, std::filesystem::path directory,
                                                    std::chrono::milliseconds debounce, std::function<void()> onChange);
    ~AcpManifestWatcher();

    AcpManifestWatcher(const AcpManifestWatcher&) = delete;
    AcpManifestWatcher& operator=(const AcpManifestWatcher&) = delete;

    // Creates the folder when missing and watches it; again after a stop. Nothing while running.
    void start();
    // No change callback runs after it returns. Plain, not awaitable: nothing it started outlives
    // it in a way that needs waiting for. Its timers' completions hold it weakly and check the
    // epoch, which stop moves, and the closed inotify wait completes as aborted and does nothing.
    void stop();

    bool isRunning() const { return running_; }
    bool isPolling() const { return pollTimer_.has_value(); }

private:
    struct FileStamp {
        std::optional<std::int64_t> modified;  // nanoseconds
        std::optional<std::int64_t> size;
        std::optional<std::int64_t> inode;
        bool operator==(const FileStamp&) const = default;
    };
    using Snapshot = std::map<std::string, FileStamp>;

    AcpManifestWatcher(asio::any_io_executor executor, std::filesystem::path directory, std::chrono::milliseconds debounce,
                       std::function<void()> onChange);

    bool startNotifier();
    bool addWatch();
    void folderChanged();
    void rearmWatch();
    void startPolling();
    void schedulePoll();
    void pollTick();
    Snapshot takeSnapshot() const;
    void scheduleNotice();
    void createDirectory() const;

    const asio::any_io_executor executor_;
    const std::filesystem::path directory_;
    const std::chrono::milliseconds debounce_;
    const std::function<void()> onChange_;

    bool running_ = false;
    std::uint64_t epoch_ = 0;        // moves at every start and stop
    std::uint64_t noticeEpoch_ = 0;  // moves at every scheduled notice
    std::optional<asio::steady_timer> pending_;
    std::unique_ptr<FolderWatch> folderWatch_;
    std::optional<asio::steady_timer> pollTimer_;
    Snapshot snapshot_;
};

}  // namespace wendro
