#pragma once

// Tells its owner when the entries of watched folders change: one is added, removed or renamed,
// or a folder itself goes; with `contentChanges`, also when a file in one is written or its
// attributes change. A folder that does not exist yet is waited for through its nearest existing
// parent, where only the next component of the way counts, unless `waitForFolder` is off. With
// `ownEntry`, a path's own entry in its parent counts as well (a folder removed or replaced by a
// link, a file written), so the path may also be a file. One inotify descriptor for all the
// paths; it never reads a file and never creates one. Lives on one executor: every member and the
// callback run there.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class FolderWatch {
public:
    struct Options {
        bool contentChanges = false;  // writes and attribute changes of the folder's files count too
        // With contentChanges: a write counts when its file is closed, and not once it is removed.
        bool closedWritesOnly = false;
        bool waitForFolder = true;  // else a folder that cannot be watched is a failed watch()
        // The path's entry in its parent counts too, and a watched folder moved away stays watched
        // (its move shows at that entry); relative paths are skipped. Needs waitForFolder.
        bool ownEntry = false;
    };

    // None when inotify cannot be set up here (errno says why).
    static std::unique_ptr<FolderWatch> make(asio::any_io_executor executor, std::function<void()> onChange);
    static std::unique_ptr<FolderWatch> make(asio::any_io_executor executor, Options options, std::function<void()> onChange);
    ~FolderWatch();

    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder` (an absolute path) in place of what was watched before; changes that
    // happened before the call are forgotten. False (errno says why) when no folder on the way
    // can be watched.
    bool watch(const std::string& folder);
    // The same for each of `paths`. Set the watch before looking, so that nothing changed after
    // the look goes unseen. False when a path could not be watched (no inotify watches left, no
    // access): changes there go unseen, the rest is watched.
    bool watch(const std::vector<std::string>& paths);
    // Watches nothing until the next watch().
    void clear();
    // What the kernel watches now for a single path: the folder, its nearest existing parent, or
    // empty (also once the watched folder has gone; watch() again to follow a new one at its path).
    const std::string& watchedFolder() const;
    // How many folders the kernel watches now.
    std::size_t watchedFolders() const;

private:
    struct State;
    explicit FolderWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace wendro
