#pragma once

// The role that hands out the host's event stream: each relay connection subscribes anew and
// reads its stream until it ends.

#include "WendroProtocol/Event.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace wendro {

// One subscriber's end of the stream; dropping it ends the subscription.
class EventStream {
public:
    virtual ~EventStream() = default;
    // The next event; none ends the stream.
    virtual boost::asio::awaitable<std::optional<Event>> next() = 0;
};

class EventSubscription {
public:
    virtual ~EventSubscription() = default;
    virtual std::unique_ptr<EventStream> subscribeEvents() = 0;
};

}  // namespace wendro
