#include "WendroConnectorKit/Platform/PathSetWatch.hpp"

#include "WendroConnectorKit/Platform/InotifyQueue.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>

namespace wendro {

namespace {

// No IN_MODIFY: a file being written counts once, when it is closed.
constexpr std::uint32_t entryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE;
constexpr std::uint32_t goneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr std::uint32_t watchMask = entryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct PathSetWatch::State : std::enable_shared_from_this<State> {
    // What counts in one watched folder: every entry, or only the named ones.
    struct Interest {
        bool everyEntry = false;
        std::set<std::string> names;
    };

    InotifyQueue notifier;
    std::function<void()> onChange;
    std::map<int, Interest> watches;
    bool waiting = false;

    State(asio::any_io_executor executor, int descriptor, std::function<void()> callback)
        : notifier(std::move(executor), descriptor), onChange(std::move(callback)) {}

    void clear() {
        for (const auto& [descriptor, interest] : watches) (void)::inotify_rm_watch(notifier.descriptor(), descriptor);
        watches.clear();
        (void)readEvents();  // what was queued belongs to the old set
    }

    // False, with errno from the kernel, when the folder cannot be watched. A folder reached
    // twice (two paths, or a link) is one watch with both interests.
    bool add(const std::string& folder, const std::string& name) {
        const int descriptor = ::inotify_add_watch(notifier.descriptor(), folder.c_str(), watchMask);
        if (descriptor < 0) return false;
        Interest& interest = watches[descriptor];
        if (name.empty()) interest.everyEntry = true;
        else interest.names.insert(name);
        return true;
    }

    // The path's own folder when it is one, and the entry that leads to it at the nearest
    // existing folder on its way (so a new folder, a removed one or a link put in its place shows).
    bool addPath(const std::string& text) {
        std::filesystem::path path = std::filesystem::path(text).lexically_normal();
        if (!path.is_absolute()) return true;
        if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
        bool ok = true;
        if (isFolder(path.string()) && !add(path.string(), "")) ok = errno == ENOENT || errno == ENOTDIR;
        while (path != path.root_path()) {
            const std::string name = path.filename().string();
            path = path.parent_path();
            if (add(path.string(), name)) return ok;
            // Only a missing part of the way moves up; no access or no watches left is an answer.
            if (errno != ENOENT && errno != ENOTDIR) return false;
        }
        return ok;
    }

    // Reads what is queued; true when some of it is a change of interest.
    bool readEvents() {
        bool relevant = false;
        notifier.readAll([&](const InotifyQueue::Event& event) {
            if (event.overflowed()) {
                relevant = relevant || !watches.empty();
                return;
            }
            auto found = watches.find(event.watch);
            if (found == watches.end()) return;
            if (event.mask & goneEvents) {
                relevant = true;
                if (event.mask & IN_IGNORED) watches.erase(found);
            } else if (event.mask & entryEvents) {
                const Interest& interest = found->second;
                relevant = relevant || interest.everyEntry ||
                           (!event.name.empty() && interest.names.contains(std::string(event.name)));
            }
        });
        return relevant;
    }

    void await() {
        if (waiting || watches.empty()) return;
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

std::unique_ptr<PathSetWatch> PathSetWatch::make(asio::any_io_executor executor, std::function<void()> onChange) {
    const int descriptor = InotifyQueue::open();
    if (descriptor < 0) return nullptr;
    auto state = std::make_shared<State>(std::move(executor), descriptor, std::move(onChange));
    return std::unique_ptr<PathSetWatch>(new PathSetWatch(std::move(state)));
}

PathSetWatch::PathSetWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

PathSetWatch::~PathSetWatch() { state_->notifier.close(); }

bool PathSetWatch::watch(const std::vector<std::string>& paths) {
    state_->clear();
    bool ok = true;
    for (const auto& path : paths) ok = state_->addPath(path) && ok;
    state_->await();
    return ok;
}

std::size_t PathSetWatch::watchedFolders() const { return state_->watches.size(); }

}  // namespace wendro
