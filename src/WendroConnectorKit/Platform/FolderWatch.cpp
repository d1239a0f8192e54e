#include "WendroConnectorKit/Platform/FolderWatch.hpp"

#include "WendroConnectorKit/Platform/InotifyQueue.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace wendro {

namespace {

constexpr std::uint32_t entryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t contentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// No IN_MODIFY: a file being written counts once, when it is closed.
constexpr std::uint32_t closedContentEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_EXCL_UNLINK;
constexpr std::uint32_t goneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

std::uint32_t watchMask(const FolderWatch::Options& options) {
    std::uint32_t mask = entryEvents | IN_DELETE_SELF | IN_MOVE_SELF;
    if (options.contentChanges) mask |= options.closedWritesOnly ? closedContentEvents : contentEvents;
    // Moving up needs a file in the way to count as a missing folder.
    if (options.waitForFolder) mask |= IN_ONLYDIR;
    return mask;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a missing part of the way moves the watch up; no access or no watches left is an answer.
bool missingOnTheWay(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

struct FolderWatch::State : std::enable_shared_from_this<State> {
    // What counts in one watched folder: every entry, or only the named ones.
    struct Interest {
        std::string folder;
        bool everyEntry = false;
        std::set<std::string> names;
    };

    InotifyQueue notifier;
    const Options options;
    std::function<void()> onChange;
    std::map<int, Interest> watches;
    bool waiting = false;

    State(asio::any_io_executor executor, int descriptor, Options watchOptions, std::function<void()> callback)
        : notifier(std::move(executor), descriptor), options(watchOptions), onChange(std::move(callback)) {}

    void drop() {
        for (const auto& [descriptor, interest] : watches) (void)::inotify_rm_watch(notifier.descriptor(), descriptor);
        watches.clear();
        (void)readEvents();  // what was queued belongs to the old watch
    }

    // False, with errno from the kernel, when the folder cannot be watched. A folder reached
    // twice (two paths, or a link) is one watch with both interests.
    bool add(const std::string& folder, const std::string& name) {
        const int descriptor = ::inotify_add_watch(notifier.descriptor(), folder.c_str(), watchMask(options));
        if (descriptor < 0) return false;
        Interest& interest = watches[descriptor];
        if (interest.folder.empty()) interest.folder = folder;
        if (name.empty()) interest.everyEntry = true;
        else interest.names.insert(name);
        return true;
    }

    // The folder itself when it can be watched, else the entry that leads to it at the nearest
    // existing folder on its way. With ownEntry, that entry always, and the path itself when it
    // is a folder (so a new folder, a removed one or a link put in its place shows).
    bool addPath(const std::string& text) {
        if (!options.waitForFolder) return add(text, "");
        std::filesystem::path path = std::filesystem::path(text).lexically_normal();
        if (!path.is_absolute()) {
            if (options.ownEntry) return true;
            errno = EINVAL;
            return false;
        }
        if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
        bool ok = true;
        if (!options.ownEntry || isFolder(path.string())) {
            if (add(path.string(), "")) {
                if (!options.ownEntry) return true;
            } else if (!missingOnTheWay(errno)) {
                if (!options.ownEntry) return false;
                ok = false;
            }
        }
        while (path != path.root_path()) {
            const std::string name = path.filename().string();
            path = path.parent_path();
            if (add(path.string(), name)) return ok;
            if (!missingOnTheWay(errno)) return false;
        }
        return ok && options.ownEntry;
    }

    // A folder moved away would still be watched; with ownEntry its move shows at its entry, and
    // the watch ends only when the kernel ends it.
    void folderGone(std::map<int, Interest>::iterator found, std::uint32_t mask) {
        if (!options.ownEntry) (void)::inotify_rm_watch(notifier.descriptor(), found->first);
        else if (!(mask & IN_IGNORED)) return;
        watches.erase(found);
    }

    // Reads what is queued; true when some of it is a change the owner asked about.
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
                folderGone(found, event.mask);
            } else if (event.mask & (entryEvents | contentEvents)) {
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

bool FolderWatch::watch(const std::string& folder) { return watch(std::vector<std::string>{folder}); }

bool FolderWatch::watch(const std::vector<std::string>& paths) {
    state_->drop();
    bool ok = true;
    for (const auto& path : paths) ok = state_->addPath(path) && ok;
    state_->await();
    return ok;
}

void FolderWatch::clear() { state_->drop(); }

const std::string& FolderWatch::watchedFolder() const {
    static const std::string none;
    return state_->watches.empty() ? none : state_->watches.begin()->second.folder;
}

std::size_t FolderWatch::watchedFolders() const { return state_->watches.size(); }

}  // namespace wendro
