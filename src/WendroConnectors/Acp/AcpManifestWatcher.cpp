#include "WendroConnectors/Acp/AcpManifestWatcher.hpp"

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace wendro {

namespace {

const PlatformLogger& log() { return logger(LogArea::acp); }

constexpr std::size_t eventBufferSize = 65'536;
constexpr std::size_t eventHeaderSize = 16;
constexpr std::uint32_t watchGoneMask = IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

std::shared_ptr<AcpManifestWatcher> AcpManifestWatcher::make(asio::any_io_executor executor, std::filesystem::path directory,
                                                             std::chrono::milliseconds debounce, std::function<void()> onChange) {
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
    tearDownNotifier();
    if (pollTimer_) pollTimer_->cancel();
    pollTimer_.reset();
    snapshot_.clear();
}

// --- inotify -----------------------------------------------------------------------------------

bool AcpManifestWatcher::startNotifier() {
    const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) {
        log().notice("inotify_init1 failed (errno ", logPublic(errno), "); polling manifests");
        return false;
    }
    notifier_.emplace(executor_, descriptor);
    if (!addWatch()) {
        notifier_.reset();  // closes the descriptor
        return false;
    }
    awaitEvents();
    return true;
}

bool AcpManifestWatcher::addWatch() {
    const int watch = ::inotify_add_watch(notifier_->native_handle(), directory_.c_str(), eventMask);
    if (watch < 0) {
        log().notice("inotify_add_watch failed (errno ", logPublic(errno), "); polling manifests");
        return false;
    }
    watchDescriptor_ = watch;
    return true;
}

void AcpManifestWatcher::awaitEvents() {
    std::weak_ptr<AcpManifestWatcher> weak = weak_from_this();
    const std::uint64_t epoch = epoch_;
    notifier_->async_wait(asio::posix::stream_descriptor::wait_read, [weak, epoch](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || error || epoch != self->epoch_ || !self->notifier_) return;
        self->drainEvents();
        if (self->notifier_ && epoch == self->epoch_) self->awaitEvents();
    });
}

void AcpManifestWatcher::drainEvents() {
    std::vector<char> buffer(eventBufferSize);
    bool sawEvent = false;
    bool watchLost = false;
    for (;;) {
        const ssize_t n = ::read(notifier_->native_handle(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sawEvent = true;
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t offset = 0; offset + eventHeaderSize <= size;) {
            std::int32_t watch = 0;
            std::uint32_t mask = 0;
            std::uint32_t nameLength = 0;
            std::memcpy(&watch, buffer.data() + offset, 4);
            std::memcpy(&mask, buffer.data() + offset + 4, 4);
            std::memcpy(&nameLength, buffer.data() + offset + 12, 4);
            if (watch == watchDescriptor_ && (mask & watchGoneMask)) watchLost = true;
            offset += eventHeaderSize + nameLength;
        }
    }
    if (!sawEvent) return;
    if (watchLost) rearmWatch();
    if (running_) scheduleNotice();
}

void AcpManifestWatcher::rearmWatch() {
    if (watchDescriptor_ >= 0) (void)::inotify_rm_watch(notifier_->native_handle(), watchDescriptor_);
    watchDescriptor_ = -1;
    createDirectory();
    if (addWatch()) return;
    tearDownNotifier();
    startPolling();
}

void AcpManifestWatcher::tearDownNotifier() {
    if (notifier_) {
        boost::system::error_code ignored;
        notifier_->close(ignored);  // also drops the watch
        notifier_.reset();
    }
    watchDescriptor_ = -1;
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
    for (auto it = std::filesystem::directory_iterator(directory_, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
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
