#pragma once

// Event subscriptions for tests: every stream reads one channel the test feeds (and closes to
// end them), or ends at once.

#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/TaskStore/EventSubscription.hpp"

#include <memory>

namespace wendro::testsupport {

class ChannelEvents final : public EventSubscription {
public:
    explicit ChannelEvents(Channel<Event>& channel) : channel_(&channel) {}
    std::unique_ptr<EventStream> subscribeEvents() override { return std::make_unique<Stream>(channel_); }

private:
    struct Stream final : EventStream {
        explicit Stream(Channel<Event>* source) : channel(source) {}
        boost::asio::awaitable<std::optional<Event>> next() override { return channel->receive(); }
        Channel<Event>* channel;
    };
    Channel<Event>* channel_;
};

class EndedEventStream final : public EventStream {
public:
    boost::asio::awaitable<std::optional<Event>> next() override { co_return std::nullopt; }
};

}  // namespace wendro::testsupport
