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
        presenceWatch_ = PathSetWatch::make(executor_, [weak] {
            if (auto state = weak.lock()) state->changes->send(true);
        });
    }
    const bool watched = presenceWatch_ && presenceWatch_->watch(paths);
    // Said once, not at every poll.
    if (!watched && !presencePollSaid_) {
        presencePollSaid_ = true;
        const std::string why = std::string(presenceWatch_ ? "a folder cannot be watched: " : "no inotify: ") + std::strerror(errno);
        logger(LogArea::model)
            .info("presence checks also poll every ", logPublic(pollInterval.count()), " s (", logPublic(why), ")");
    }
    return watched;
}

}  // namespace wendro
