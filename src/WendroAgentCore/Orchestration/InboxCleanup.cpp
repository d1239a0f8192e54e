#include "WendroAgentCore/Orchestration/InboxCleanup.hpp"

#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Artifacts/AttachmentInbox.hpp"

namespace wendro {

void InboxCleanup::start(const asio::any_io_executor& executor, std::shared_ptr<AttachmentInbox> inbox,
                         std::shared_ptr<BlockingPool> pool, Clock* clock) {
    inboxCleanupTask_.cancel();
    inboxCleanupTask_ = spawnTask(executor, "orchestration.inboxCleanup",
                                  inboxCleanupLoop(std::move(inbox), std::move(pool), clock));
}

void InboxCleanup::stop() {
    inboxCleanupTask_.cancel();
    inboxCleanupTask_ = TaskHandle();
}

asio::awaitable<void> InboxCleanup::inboxCleanupLoop(std::shared_ptr<AttachmentInbox> inbox, std::shared_ptr<BlockingPool> pool,
                                                     Clock* clock) {
    for (;;) {
        auto job = [inbox] { inbox->cleanUp(); };
        co_await pool->run(std::move(job));
        co_await clock->sleepFor(inboxCleanupInterval);
    }
}

}  // namespace wendro
