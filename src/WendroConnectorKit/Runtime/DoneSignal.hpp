#pragma once

// A one-time "it has happened" that any number of coroutines await: at once after finish(),
// otherwise until it. Used on one executor or strand only, so it needs no lock of its own.

#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace wendro {

class DoneSignal {
public:
    boost::asio::awaitable<void> wait() {
        if (done_) co_return;
        auto waiter = OneShotContinuation<void>::create();
        waiters_.push_back(waiter);
        co_await waiter->value();
    }
    void finish() {
        done_ = true;
        for (auto& waiter : std::exchange(waiters_, {})) waiter->resumeReturning();
    }
    bool isDone() const { return done_; }

private:
    bool done_ = false;
    std::vector<std::shared_ptr<OneShotContinuation<void>>> waiters_;
};

}  // namespace wendro
