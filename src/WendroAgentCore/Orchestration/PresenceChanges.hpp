#pragma once

// The signal that wakes the orchestration's presence checks: a change where the probes look,
// seen by one watch of those paths, or a change in what they are told (the Codex home). Where
// no change can be watched (no inotify, no watches left) the checks poll, and say so once.
// Lives on the main context.

#include "WendroConnectorKit/Platform/FolderWatch.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

namespace wendro {

class PresenceChanges {
public:
    explicit PresenceChanges(asio::any_io_executor executor);
    ~PresenceChanges();

    // A fresh signal for the next change; false when some of `paths` cannot be watched.
    bool watch(const std::vector<std::string>& paths, std::chrono::seconds pollInterval);
    // The signal of the latest watch().
    const std::shared_ptr<Channel<bool>>& changes() const { return state_->changes; }
    // A change that no watch sees.
    void signal() { state_->changes->send(true); }
    // The watch ends; the signal stays.
    void stop() { presenceWatch_.reset(); }

private:
    // One signal is enough: the checks look again anyway.
    struct State {
        std::shared_ptr<Channel<bool>> changes = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
    };

    asio::any_io_executor executor_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::unique_ptr<FolderWatch> presenceWatch_;
    bool presencePollSaid_ = false;
};

}  // namespace wendro
