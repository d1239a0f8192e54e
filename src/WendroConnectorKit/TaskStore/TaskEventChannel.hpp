#pragma once

// The task store's event stream: one subscriber at a time, each later subscription finishing the
// one before. Part of the task store: used on its executor only.

#include "WendroProtocol/Event.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/TaskStore/EventSubscription.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace wendro {

// The consumer end of one subscription to the store's events. The buffer keeps the newest
// 256 events not yet taken. Dropping the stream ends the subscription.
class TaskEventStream final : public EventStream {
public:
    static constexpr std::size_t bufferLimit = 256;

    ~TaskEventStream() override;
    TaskEventStream(const TaskEventStream&) = delete;
    TaskEventStream& operator=(const TaskEventStream&) = delete;

    // The next event; none once a later subscription (or the store's end) finished this one.
    asio::awaitable<std::optional<Event>> next() override;
    std::uint64_t droppedCount() const { return channel_->droppedCount(); }

private:
    friend class TaskEventChannel;
    TaskEventStream(std::shared_ptr<Channel<Event>> channel, std::function<void()> onEnd)
        : channel_(std::move(channel)), onEnd_(std::move(onEnd)) {}
    std::shared_ptr<Channel<Event>> channel_;
    std::function<void()> onEnd_;
};

class TaskEventChannel {
public:
    // Finishes the current subscription and opens the next; its number.
    std::uint64_t open();
    // The stream of the subscription just opened; `onEnd` runs when it is dropped.
    std::unique_ptr<TaskEventStream> stream(std::function<void()> onEnd);
    // The consumer of subscription `number` went: nothing is kept for it any more.
    void end(std::uint64_t number) {
        if (number == subscription_) channel_.reset();
    }
    bool hasSubscriber() const { return channel_ != nullptr; }
    void send(Event event) {
        if (channel_) channel_->send(std::move(event));
    }
    void close() {
        if (channel_) channel_->close();
    }

private:
    // Shared with the subscriber's stream, which may outlive the store.
    std::shared_ptr<Channel<Event>> channel_;
    std::uint64_t subscription_ = 0;
};

}  // namespace wendro
