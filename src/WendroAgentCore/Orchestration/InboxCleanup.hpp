#pragma once

// The daily clean-up of the images the phone sent: the first runs at once, the file work on the
// blocking pool. Lives on the main context.

#include "WendroConnectorKit/Runtime/TaskHandle.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace wendro {

class AttachmentInbox;
class BlockingPool;
class Clock;

class InboxCleanup {
public:
    static constexpr std::chrono::seconds inboxCleanupInterval{86'400};

    // In place of a clean-up task already running.
    void start(const asio::any_io_executor& executor, std::shared_ptr<AttachmentInbox> inbox,
               std::shared_ptr<BlockingPool> pool, Clock* clock);
    void stop();

private:
    static asio::awaitable<void> inboxCleanupLoop(std::shared_ptr<AttachmentInbox> inbox, std::shared_ptr<BlockingPool> pool,
                                                  Clock* clock);

    TaskHandle inboxCleanupTask_;
};

}  // namespace wendro
