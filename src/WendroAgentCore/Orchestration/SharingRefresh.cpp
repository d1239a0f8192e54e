#include "WendroAgentCore/Orchestration/SharingRefresh.hpp"

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include <optional>

namespace wendro {

void SharingRefresh::start(std::weak_ptr<SharingRefresh> self, const boost::asio::any_io_executor& executor, TaskStore& store,
                           Clock* clock) {
    sharingTask_.cancel();
    store.setOnArtifactRecorded([self] {
        if (auto sharing = self.lock()) sharing->sharingWork_->send(true);
    });
    sharingTask_ = spawnTask(executor, "orchestration.sharing", sharingLoop(self, clock));
}

void SharingRefresh::stop() {
    sharingTask_.cancel();
    sharingTask_ = TaskHandle();
}

boost::asio::awaitable<void> SharingRefresh::sharingLoop(std::weak_ptr<SharingRefresh> weak, Clock* clock) {
    for (;;) {
        bool rest = false;
        if (auto self = weak.lock()) {
            // What was signalled before this refresh is answered by it.
            self->sharingWork_ = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
            co_await self->owner_.refreshSharing();
            rest = !self->owner_.sharingHasWork();
        }
        const Clock::SteadyTime next = clock->steadyNow() + sharingInterval;
        if (rest) co_await waitForSharingWork(weak);
        co_await clock->sleepUntil(next);
    }
}

// The wait holds neither the orchestration nor its channel: when they go, the channel closes
// and the wait ends.
boost::asio::awaitable<void> SharingRefresh::waitForSharingWork(std::weak_ptr<SharingRefresh> weak) {
    std::optional<boost::asio::awaitable<std::optional<bool>>> receiving;
    if (auto self = weak.lock()) receiving.emplace(self->sharingWork_->receive());
    if (receiving) (void)co_await std::move(*receiving);
}

}  // namespace wendro
