#pragma once

// One holder at a time, first come, first served; no time-out and no cancellation. Used on one
// executor or strand only, so it needs no lock of its own.

#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <utility>

namespace wendro {

class SerialGate {
public:
    boost::asio::awaitable<void> acquire() {
        if (!busy_) {
            busy_ = true;
            co_return;
        }
        auto waiter = OneShotContinuation<void>::create();
        waiters_.push_back(waiter);
        co_await waiter->value();  // the gate passed straight to us
    }
    // Takes the gate when it is free, without waiting.
    bool tryAcquire() { return !std::exchange(busy_, true); }
    void release() {
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        auto next = waiters_.front();
        waiters_.pop_front();
        next->resumeReturning();
    }

private:
    bool busy_ = false;
    std::deque<std::shared_ptr<OneShotContinuation<void>>> waiters_;
};

}  // namespace wendro
