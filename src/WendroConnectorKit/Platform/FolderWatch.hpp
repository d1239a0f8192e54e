#pragma once

// Tells its owner when the entries of a folder change: one is added, removed or renamed, or the
// folder itself goes; with `contentChanges`, also when a file in it is written or its attributes
// change. A folder that does not exist yet is waited for through its nearest existing parent,
// where only the next component of the way counts, unless `waitForFolder` is off. It never reads
// a file and never creates one. inotify; lives on one executor: every member and the callback run
// there.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace wendro {

namespace asio = boost::asio;

class FolderWatch {
public:
    struct Options {
        bool contentChanges = false;  // writes and attribute changes of the folder's files count too
        bool waitForFolder = true;    // else a folder that cannot be watched is a failed watch()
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
    // Watches nothing until the next watch().
    void clear();
    // What the kernel watches now: the folder, its nearest existing parent, or empty (also once
    // the watched folder has gone; watch() again to follow a new one at its path).
    const std::string& watchedFolder() const;

private:
    struct State;
    explicit FolderWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace wendro
