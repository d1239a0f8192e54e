#include "WendroConnectorKit/Platform/FolderWatch.hpp"

#include "WendroConnectorKit/Platform/InotifyQueue.hpp"

#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace wendro {

namespace {

constexpr std::uint32_t entryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t contentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr std::uint32_t goneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

}  // namespace

struct FolderWatch::State : std::enable_shared_from_this<State> {
    InotifyQueue notifier;
    const Options options;
    std::function<void()> onChange;
    int watchDescriptor = -1;
    std::string watched;
    std::string nextComponent;  // empty while the folder itself is watched
    bool waiting = false;

    State(asio::any_io_executor executor, int descriptor, Options watchOptions, std::function<void()> callback)
        : notifier(std::move(executor), descriptor), options(watchOptions), onChange(std::move(callback)) {}

    void unwatch() {
        if (watchDescriptor >= 0) (void)::inotify_rm_watch(notifier.descriptor(), watchDescriptor);
        watchDescriptor = -1;
        watched.clear();
        nextComponent.clear();
    }

    void drop() {
        unwatch();
        (void)readEvents();  // what was queued belongs to the old watch
    }

    // False, with errno from the kernel, when the path cannot be watched.
    bool add(const std::string& path, const std::string& next) {
        std::uint32_t mask = entryEvents | IN_DELETE_SELF | IN_MOVE_SELF;
        if (options.contentChanges) mask |= contentEvents;
        // Moving up needs a file in the way to count as a missing folder.
        if (options.waitForFolder) mask |= IN_ONLYDIR;
        const int descriptor = ::inotify_add_watch(notifier.descriptor(), path.c_str(), mask);
        if (descriptor < 0) return false;
        watchDescriptor = descriptor;
        watched = path;
        nextComponent = next;
        await();
        return true;
    }

    // Reads what is queued; true when some of it is a change the owner asked about.
    bool readEvents() {
        bool relevant = false;
        notifier.readAll([&](const InotifyQueue::Event& event) {
            if (event.overflowed()) {
                relevant = relevant || watchDescriptor >= 0;
                return;
            }
            if (event.watch != watchDescriptor || watchDescriptor < 0) return;
            if (event.mask & goneEvents) {
                relevant = true;
                unwatch();  // a folder moved away would still be watched
            } else if (event.mask & (entryEvents | contentEvents)) {
                relevant = relevant || nextComponent.empty() || (!event.name.empty() && nextComponent == event.name);
            }
        });
        return relevant;
    }

    void await() {
        if (waiting || watchDescriptor < 0) return;
        waiting = true;
        std::weak_ptr<State> weak = weak_from_this();
        notifier.waitReadable([weak](const boost::system::error_code& error) {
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
    return make(std::move(executor), Options{}, std::move(onChange));
}

std::unique_ptr<FolderWatch> FolderWatch::make(asio::any_io_executor executor, Options options,
                                               std::function<void()> onChange) {
    const int descriptor = InotifyQueue::open();
    if (descriptor < 0) return nullptr;
    auto state = std::make_shared<State>(std::move(executor), descriptor, options, std::move(onChange));
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(state)));
}

FolderWatch::FolderWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

FolderWatch::~FolderWatch() { state_->notifier.close(); }

bool FolderWatch::watch(const std::string& folder) {
    state_->drop();
    if (!state_->options.waitForFolder) return state_->add(folder, "");
    std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    if (!path.is_absolute()) {
        errno = EINVAL;
        return false;
    }
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    std::string next;
    for (;;) {
        const std::string where = path.string();
        if (state_->add(where, next)) return true;
        // Only a missing part of the way moves the watch up; no access or no watches left is an answer.
        if ((errno != ENOENT && errno != ENOTDIR) || path == path.root_path()) return false;
        next = path.filename().string();
        path = path.parent_path();
    }
}

void FolderWatch::clear() { state_->drop(); }

const std::string& FolderWatch::watchedFolder() const { return state_->watched; }

}  // namespace wendro
