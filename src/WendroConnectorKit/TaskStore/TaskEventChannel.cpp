#include "WendroConnectorKit/TaskStore/TaskEventChannel.hpp"

namespace wendro {

TaskEventStream::~TaskEventStream() {
    channel_->close();
    if (onEnd_) onEnd_();
}

asio::awaitable<std::optional<Event>> TaskEventStream::next() { return channel_->receive(); }

std::uint64_t TaskEventChannel::open() {
    const std::uint64_t number = ++subscription_;
    if (channel_) channel_->close();
    channel_ = std::make_shared<Channel<Event>>(TaskEventStream::bufferLimit, ChannelOverflow::dropOldest);
    return number;
}

std::unique_ptr<TaskEventStream> TaskEventChannel::stream(std::function<void()> onEnd) {
    return std::unique_ptr<TaskEventStream>(new TaskEventStream(channel_, std::move(onEnd)));
}

}  // namespace wendro
