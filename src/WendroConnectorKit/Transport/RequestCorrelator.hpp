#pragma once

#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wendro {

// The requests a peer has sent and not yet seen answered, by id: each waits in a one-shot box,
// with the signal that stops its deadline where the sender runs one. It knows nothing of framing
// (a line, a WebSocket message) or of the id's form: the sender encodes, decodes and picks ids,
// and brings its replies here. Not thread-safe: use it on one strand or under the owner's lock.
// Every settle takes the waiter out before resuming it, so a resumed waiter never sees itself.
template <class Id, class Value, template <class...> class Table = std::map>
class RequestCorrelator {
public:
    using Box = std::shared_ptr<OneShotContinuation<Value>>;

    struct Waiter {
        std::string method;
        Box box = OneShotContinuation<Value>::create();
        std::shared_ptr<boost::asio::cancellation_signal> deadline;  // none where the sender runs none

        void stopDeadline() const {
            if (deadline) deadline->emit(boost::asio::cancellation_type::terminal);
        }
    };

    // A new waiter under `id`; with a deadline signal for the sender's timer to bind to.
    const Waiter& open(Id id, std::string method, bool withDeadline = false) {
        Waiter waiter{std::move(method), OneShotContinuation<Value>::create(),
                      withDeadline ? std::make_shared<boost::asio::cancellation_signal>() : nullptr};
        return waiters_.insert_or_assign(std::move(id), std::move(waiter)).first->second;
    }

    // The box of the waiter under `id`, left in place; none when the id is unknown or settled.
    Box boxOf(const Id& id) const {
        auto found = waiters_.find(id);
        return found == waiters_.end() ? nullptr : found->second.box;
    }

    // Takes the waiter under `id` out and stops its deadline; none when there is none.
    std::optional<Waiter> take(const Id& id) {
        auto found = waiters_.find(id);
        if (found == waiters_.end()) return std::nullopt;
        Waiter waiter = std::move(found->second);
        waiters_.erase(found);
        waiter.stopDeadline();
        return waiter;
    }

    // Drops the waiter under `id`, neither resuming it nor stopping its deadline (its own timer
    // calls this once it has fired).
    void forget(const Id& id) { waiters_.erase(id); }

    // Resumes the waiter under `id` with `value`, or with `error`; false when there was none.
    template <class V>
    bool resolve(const Id& id, V&& value) {
        auto waiter = take(id);
        if (!waiter) return false;
        waiter->box->resumeReturning(std::forward<V>(value));
        return true;
    }
    template <class E>
    bool reject(const Id& id, E&& error) {
        auto waiter = take(id);
        if (!waiter) return false;
        waiter->box->resumeThrowing(std::forward<E>(error));
        return true;
    }

    // Fails every waiter with `error` (a dropped connection, a closed peer), in the table's order,
    // each deadline stopped just before its waiter resumes.
    template <class E>
    void rejectAll(const E& error) {
        auto all = std::exchange(waiters_, {});
        for (auto& [id, waiter] : all) {
            waiter.stopDeadline();
            waiter.box->resumeThrowing(error);
        }
    }

    // Stops every deadline and leaves the waiters: for an owner going away.
    void stopDeadlines() const {
        for (const auto& [id, waiter] : waiters_) waiter.stopDeadline();
    }

    std::size_t size() const { return waiters_.size(); }
    bool empty() const { return waiters_.empty(); }

private:
    Table<Id, Waiter> waiters_;
};

}  // namespace wendro
