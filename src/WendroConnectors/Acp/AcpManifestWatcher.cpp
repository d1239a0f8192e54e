#include "WendroConnectors/Acp/AcpManifestWatcher.hpp"

#include "WendroConnectorKit/Platform/FolderWatch.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <cerrno>
#include <system_error>
#include <vector>
#include <sys/stat.h>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

}  // namespace

std::shared_ptr<AcpManifestWatcher> AcpManifestWatcher::make(asio::any_io_executor executor, std::filesystem::path directory,
                                                             std::chrono::milliseconds debounce,
                                                             std::function<void()> onChange) {
    return std::shared_ptr<AcpManifestWatcher>(
        new AcpManifestWatcher(std::move(executor), std::move(directory), debounce, std::move(onChange)));
}

AcpManifestWatcher::AcpManifestWatcher(asio::any_io_executor executor, std::filesystem::path directory,
                                       std::chrono::milliseconds debounce, std::function<void()> onChange)
    : executor_(std::move(executor)), directory_(std::move(directory)), debounce_(debounce), onChange_(std::move(onChange)) {}

AcpManifestWatcher::~AcpManifestWatcher() { stop(); }

void AcpManifestWatcher::createDirectory() const {
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);
}

void AcpManifestWatcher::start() {
    if (running_) return;
    running_ = true;
    ++epoch_;
    createDirectory();
    if (!startNotifier()) startPolling();
}

void AcpManifestWatcher::stop() {
    running_ = false;
    ++epoch_;  // handlers already queued see a new epoch and do nothing
    if (pending_) pending_->cancel();
    pending_.reset();
    folderWatch_.reset();  // closes the inotify instance with its watch
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_.reset();
    snapshot_.clear();
}

// --- inotify -----------------------------------------------------------------------------------

// Reading or opening a manifest changes nothing; writes and attribute changes do. The folder is
// watched where it is or not at all: a folder that cannot be watched is polled.
bool AcpManifestWatcher::startNotifier() {
    std::weak_ptr<AcpManifestWatcher> weak = weak_from_this();
    folderWatch_ = FolderWatch::make(executor_, {.contentChanges = true, .waitForFolder = false}, [weak] {
        if (auto self = weak.lock()) self->folderChanged();
    });
    if (!folderWatch_) {
        const int error = errno;
        log().notice("inotify_init1 failed (errno ", logPublic(error), "); polling manifests");
        return false;
    }
    if (!addWatch()) {
        folderWatch_.reset();
        return false;
    }
    return true;
}

bool AcpManifestWatcher::addWatch() {
    if (folderWatch_->watch(directory_.native())) return true;
    const int error = errno;
    log().notice("inotify_add_watch failed (errno ", logPublic(error), "); polling manifests");
    return false;
}

void AcpManifestWatcher::folderChanged() {
    if (folderWatch_->watchedFolder().empty()) rearmWatch();
    if (running_) scheduleNotice();
}

// The folder went away: made again at its path and watched anew, else polled.
void AcpManifestWatcher::rearmWatch() {
    createDirectory();
    if (addWatch()) return;
    folderWatch_.reset();
    startPolling();
}

// --- polling -----------------------------------------------------------------------------------

void AcpManifestWatcher::startPolling() {
    if (pollTimer_) return;
    snapshot_ = takeSnapshot();  // what is there now is no change
    pollTimer_.emplace(executor_);
    schedulePoll();
}

void AcpManifestWatcher::schedulePoll() {
    pollTimer_->expires_after(pollInterval);
    std::weak_ptr<AcpManifestWatcher> weak = weak_from_this();
    const std::uint64_t epoch = epoch_;
    pollTimer_->async_wait([weak, epoch](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || error || epoch != self->epoch_ || !self->pollTimer_) return;
        self->pollTick();
        if (self->pollTimer_ && epoch == self->epoch_) self->schedulePoll();
    });
}

void AcpManifestWatcher::pollTick() {
    Snapshot now = takeSnapshot();
    if (now == snapshot_) return;
    snapshot_ = std::move(now);
    if (running_) scheduleNotice();
}

AcpManifestWatcher::Snapshot AcpManifestWatcher::takeSnapshot() const {
    Snapshot out;
    std::error_code error;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator(directory_, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) {
        createDirectory();
        return {};
    }
    for (const auto& name : names) {
        struct stat st {};
        FileStamp stamp;
        if (::stat((directory_ / name).c_str(), &st) == 0) {
            stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            stamp.size = static_cast<std::int64_t>(st.st_size);
            stamp.inode = static_cast<std::int64_t>(st.st_ino);
        }
        out[name] = stamp;
    }
    return out;
}

// --- change notice -----------------------------------------------------------------------------

// A change within the quiet period restarts it: one callback per burst.
void AcpManifestWatcher::scheduleNotice() {
    if (!pending_) pending_.emplace(executor_);
    pending_->expires_after(debounce_);
    std::weak_ptr<AcpManifestWatcher> weak = weak_from_this();
    const std::uint64_t epoch = ++noticeEpoch_;
    const std::uint64_t runEpoch = epoch_;
    pending_->async_wait([weak, epoch, runEpoch](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || error || epoch != self->noticeEpoch_ || runEpoch != self->epoch_ || !self->running_) return;
        self->onChange_();
    });
}

}  // namespace wendro
