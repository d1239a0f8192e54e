#pragma once

// Base of a service whose state is touched only on its own strand.
//
//     class Counter : public Actor {
//     public:
//         using Actor::Actor;
//         asio::awaitable<int> add(int n) { return onActor(addHere(n)); }
//     private:
//         asio::awaitable<int> addHere(int n) { value_ += n; co_return value_; }
//         int value_ = 0;
//     };
//
// onActor() runs the body on the strand and resumes the caller on the caller's own executor
// with the result or the exception. The body is reentrant: every co_await inside it lets other
// operations of the actor run, so re-check state after each one. Cancelling the caller cancels
// the body's current wait.

#include "WendroConnectorKit/Runtime/AwaitOn.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace wendro {

namespace asio = boost::asio;

class Actor {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    // The strand is made on `executor` (usually the main context's).
    explicit Actor(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    const Strand& strand() const { return strand_; }
    // True while the calling thread runs on this actor's strand.
    bool isOnActor() const { return strand_.running_in_this_thread(); }

protected:
    ~Actor() = default;

    template <class T>
    asio::awaitable<T> onActor(asio::awaitable<T> body) const {
        return awaitOn(strand_, std::move(body));
    }

    // Queues `function` on the strand, for fire-and-forget state changes from any thread.
    template <class Function>
    void postToActor(Function&& function) const {
        asio::post(strand_, std::forward<Function>(function));
    }

private:
    Strand strand_;
};

}  // namespace wendro
