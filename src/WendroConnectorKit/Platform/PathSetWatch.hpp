#pragma once

// Tells its owner when something may have changed at any of a set of paths: an entry of a
// watched folder added, removed, renamed, written or given other attributes, or the path itself
// appearing, going or being replaced (a folder by a link, say). A path that does not exist yet is
// waited for at its nearest existing folder, where only the next component of the way counts.
// One inotify descriptor for the whole set; lives on one executor: every member and the callback
// run there. It never reads or creates a file.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendro {

namespace asio = boost::asio;

class PathSetWatch {
public:
    // None when inotify cannot be set up here (errno says why).
    static std::unique_ptr<PathSetWatch> make(asio::any_io_executor executor, std::function<void()> onChange);
    ~PathSetWatch();

    PathSetWatch(const PathSetWatch&) = delete;
    PathSetWatch& operator=(const PathSetWatch&) = delete;

    // Watches `paths` (absolute; others are skipped) in place of what was watched before;
    // changes queued before the call are forgotten. Set the watch before looking, so that
    // nothing changed after the look goes unseen. False when a path could not be watched
    // (no inotify watches left, no access): changes there go unseen, the rest is watched.
    bool watch(const std::vector<std::string>& paths);
    // How many folders the kernel watches now.
    std::size_t watchedFolders() const;

private:
    struct State;
    explicit PathSetWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace wendro
