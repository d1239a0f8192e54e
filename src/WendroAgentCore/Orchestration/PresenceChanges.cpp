#include "WendroAgentCore/Orchestration/PresenceChanges.hpp"

#include "WendroConnectorKit/Platform/PlatformLogger.hpp"

#include <cerrno>
#include <cstring>

namespace wendro {

PresenceChanges::PresenceChanges(asio::any_io_executor executor) : executor_(std::move(executor)) {}

PresenceChanges::~PresenceChanges() = default;

bool PresenceChanges::watch(const std::vector<std::string>& paths, std::chrono::seconds pollInterval) {
    state_->changes = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
    if (paths.empty()) return false;
    if (!presenceWatch_) {
        std::weak_ptr<State> weak = state_;
        // A program put in place or made executable, a folder made, removed or replaced by a link,
        // a state file written.
        const FolderWatch::Options options{.contentChanges = true, .closedWritesOnly = true, .ownEntry = true};
        presenceWatch_ = FolderWatch::make(executor_, options, [weak] {
            if (auto state = weak.lock()) state->changes->send(true);
        });
    }
    const bool watched = presenceWatch_ && presenceWatch_->watch(paths);
    // Said once, not at every poll.
    if (!watched && !presencePollSaid_) {
        presencePollSaid_ = true;
        const std::string why = std::string(presenceWatch_ ? "有文件夹监视不了：" : "没有 inotify：") + std::strerror(errno);
        logger(LogArea::model)
            .info("看不到文件的变化（", logPublic(why), "），也每 ", logPublic(pollInterval.count()),
                  " 秒查一次各 Agent 在不在");
    }
    return watched;
}

}  // namespace wendro
