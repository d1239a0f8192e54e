#pragma once

// A bounded queue from any number of producers (any thread) to one waiting consumer coroutine.
//
//     Channel<Event> events(256, ChannelOverflow::dropOldest);
//     events.send(event);                       // from anywhere
//     while (auto event = co_await events.receive()) { ... }   // ends after close()
//
// The consumer resumes on its own executor. Destroy the channel before the executor of a
// consumer that may still wait on it; the destructor closes it first.

#include "WendroConnectorKit/Runtime/Completion.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wendro {

namespace asio = boost::asio;

enum class ChannelOverflow {
    dropOldest,  // a send to a full channel drops the oldest waiting item and succeeds
    refuse,      // a send to a full channel fails and leaves the channel unchanged
};

template <class T>
class Channel {
public:
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    // `capacity` is the number of items that may wait for the consumer; at least 1.
    explicit Channel(std::size_t capacity = unbounded, ChannelOverflow overflow = ChannelOverflow::refuse)
        : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity, overflow)) {}

    ~Channel() { close(); }

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues `value`, or hands it straight to a waiting consumer. False when the channel is
    // closed or, with ChannelOverflow::refuse, full. Thread-safe.
    bool send(T value) {
        Handler waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) {
                return false;
            }
            if (state_->waiter) {
                waiter = std::move(state_->waiter);
                state_->waiter = {};
            } else {
                if (state_->items.size() >= state_->capacity) {
                    if (state_->overflow == ChannelOverflow::refuse) {
                        return false;
                    }
                    state_->items.pop_front();
                    ++state_->dropped;
                }
                state_->items.push_back(std::move(value));
                return true;
            }
        }
        std::move(waiter).completeLater(boost::system::error_code{}, std::optional<T>(std::move(value)));
        return true;
    }

    // No further sends are accepted; the consumer still receives what is queued, then
    // std::nullopt. Thread-safe and idempotent.
    void close() {
        Handler waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed) {
                return;
            }
            state_->closed = true;
            waiter = std::move(state_->waiter);
            state_->waiter = {};
        }
        if (waiter) {
            std::move(waiter).completeLater(boost::system::error_code{}, std::optional<T>());
        }
    }

    // The next item, or std::nullopt once the channel is closed and drained. One consumer at
    // a time: a second concurrent receive fails with asio::error::already_started. Cancelling
    // the consumer ends the wait with operation_aborted and loses no item.
    asio::awaitable<std::optional<T>> receive() {
        return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
            [state = state_](auto handler) { State::startReceive(state, Handler::from(std::move(handler))); },
            asio::use_awaitable);
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // How many items dropOldest has dropped so far.
    std::uint64_t droppedCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->dropped;
    }

private:
    using Signature = void(boost::system::error_code, std::optional<T>);
    using Handler = PendingCompletion<Signature>;

    struct State {
        State(std::size_t capacityValue, ChannelOverflow overflowValue) : capacity(capacityValue), overflow(overflowValue) {}

        static void startReceive(const std::shared_ptr<State>& state, Handler handler) {
            std::unique_lock lock(state->mutex);
            if (!state->items.empty()) {
                std::optional<T> item(std::move(state->items.front()));
                state->items.pop_front();
                lock.unlock();
                std::move(handler).completeLater(boost::system::error_code{}, std::move(item));
                return;
            }
            if (state->closed || state->waiter) {
                const bool closed = state->closed;
                lock.unlock();
                std::move(handler).completeLater(
                    closed ? boost::system::error_code{} : boost::system::error_code(asio::error::already_started),
                    std::optional<T>());
                return;
            }
            const auto id = ++state->waiterId;
            // Armed before the waiter is visible to senders, which may complete it at once.
            auto slot = asio::get_associated_cancellation_slot(handler.handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                    if (auto strong = weak.lock()) {
                        strong->cancelWaiter(id);
                    }
                });
            }
            state->waiter = std::move(handler);
        }

        void cancelWaiter(std::uint64_t id) {
            Handler handler;
            {
                std::lock_guard lock(mutex);
                if (!waiter || waiterId != id) {
                    return;
                }
                handler = std::move(waiter);
                waiter = {};
            }
            std::move(handler).completeLater(boost::system::error_code(asio::error::operation_aborted), std::optional<T>());
        }

        mutable std::mutex mutex;
        const std::size_t capacity;
        const ChannelOverflow overflow;
        std::deque<T> items;
        bool closed = false;
        std::uint64_t dropped = 0;
        Handler waiter;
        std::uint64_t waiterId = 0;
    };

    std::shared_ptr<State> state_;
};

}  // namespace wendro
