#pragma once

// The orchestration's sharing refresh in the background: with nothing to refresh it rests until
// an artifact is recorded, then refreshes when the pause since its last refresh is over, and
// every pause while there is work. Lives on the main context.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroAgentCore/Orchestration/OrchestrationOwner.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace wendro {

class Clock;
class TaskStore;

class SharingRefresh {
public:
    static constexpr std::chrono::seconds sharingInterval{15};

    explicit SharingRefresh(OrchestrationOwner& owner) : owner_(owner) {}

    // In place of a loop already running; `self` is this part as its owner's lifetime holds it.
    void start(std::weak_ptr<SharingRefresh> self, const boost::asio::any_io_executor& executor, TaskStore& store,
               Clock* clock);
    void stop();

private:
    static boost::asio::awaitable<void> sharingLoop(std::weak_ptr<SharingRefresh> weak, Clock* clock);
    static boost::asio::awaitable<void> waitForSharingWork(std::weak_ptr<SharingRefresh> weak);

    OrchestrationOwner& owner_;
    TaskHandle sharingTask_;
    // A new artifact wakes a loop that rests; one signal is enough.
    std::shared_ptr<Channel<bool>> sharingWork_ = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
};

}  // namespace wendro
