#include "WendroConnectorKit/Platform/FolderWatch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>

namespace wendro {

namespace {

constexpr std::uint32_t entryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t goneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::size_t eventHeaderSize = sizeof(inotify_event);

}  // namespace

struct FolderWatch::State : std::enable_shared_from_this<State> {
    asio::posix::stream_descriptor notifier;
    std::function<void()> onChange;
    int watchDescriptor = -1;
    std::string watched;
    std::string nextComponent;  // empty while the folder itself is watched
    bool waiting = false;

    State(asio::any_io_executor executor, int descriptor, std::function<void()> callback)
        : notifier(std::move(executor), descriptor), onChange(std::move(callback)) {}

    void drop() {
        if (watchDescriptor >= 0) (void)::inotify_rm_watch(notifier.native_handle(), watchDescriptor);
        watchDescriptor = -1;
        watched.clear();
        nextComponent.clear();
        (void)readEvents();  // what was queued belongs to the old watch
    }

    // Reads what is queued; true when some of it is a change the owner asked about.
    bool readEvents() {
        alignas(inotify_event) char buffer[16'384];
        bool relevant = false;
        for (;;) {
            const ssize_t n = ::read(notifier.native_handle(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (std::size_t offset = 0; offset + eventHeaderSize <= static_cast<std::size_t>(n);) {
                inotify_event event{};
                std::memcpy(&event, buffer + offset, eventHeaderSize);
                const char* name = buffer + offset + eventHeaderSize;
                offset += eventHeaderSize + event.len;
                if (event.mask & IN_Q_OVERFLOW) {
                    relevant = relevant || watchDescriptor >= 0;
                    continue;
                }
                if (event.wd != watchDescriptor || watchDescriptor < 0) continue;
                if (event.mask & goneEvents) {
                    relevant = true;
                } else if (event.mask & entryEvents) {
                    relevant = relevant || nextComponent.empty() ||
                               (event.len > 0 && nextComponent == std::string_view(name, ::strnlen(name, event.len)));
                }
            }
        }
        return relevant;
    }

    void await() {
        if (waiting || watchDescriptor < 0) return;
        waiting = true;
        std::weak_ptr<State> weak = weak_from_this();
        notifier.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self) return;
            self->waiting = false;
            if (error) return;
            const bool relevant = self->readEvents();
            self->await();
            if (relevant && self->onChange) self->onChange();
        });
    }
};

std::unique_ptr<FolderWatch> FolderWatch::make(asio::any_io_executor executor, std::function<void()> onChange) {
    const int descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) return nullptr;
    auto state = std::make_shared<State>(std::move(executor), descriptor, std::move(onChange));
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

FolderWatch::FolderWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

FolderWatch::~FolderWatch() {
    boost::system::error_code ignored;
    state_->notifier.close(ignored);  // also drops the watch; a queued wait completes as aborted
}

bool FolderWatch::watch(const std::string& folder) {
    state_->drop();
    std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    if (!path.is_absolute()) return false;
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    std::string next;
    for (;;) {
        const std::uint32_t mask = entryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        const int descriptor = ::inotify_add_watch(state_->notifier.native_handle(), path.c_str(), mask);
        if (descriptor >= 0) {
            state_->watchDescriptor = descriptor;
            state_->watched = path.string();
            state_->nextComponent = next;
            state_->await();
            return true;
        }
        // Only a missing part of the way moves the watch up; no access or no watches left is an answer.
        if ((errno != ENOENT && errno != ENOTDIR) || path == path.root_path()) return false;
        next = path.filename().string();
        path = path.parent_path();
    }
}

void FolderWatch::clear() { state_->drop(); }

const std::string& FolderWatch::watchedFolder() const { return state_->watched; }

}  // namespace wendro
