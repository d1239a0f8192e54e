#pragma once

#include "WendroConnectorKit/Runtime/HandOff.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace wendro {

// Carries exactly one outcome (a value or an error) from any number of would-be completers on any
// thread to one waiting coroutine; the first completion wins. It has no timer and no cancellation:
// cancelling the waiting coroutine does not end the wait, only a completion does. Use it through
// std::shared_ptr (make it with create()).
template <class T = void>
class OneShotContinuation {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Value, std::exception_ptr>;

    static std::shared_ptr<OneShotContinuation> create() { return std::make_shared<OneShotContinuation>(); }

    // Suspends until an outcome arrives (or returns at once when it already has), then returns the
    // value or rethrows the error. Serves one wait. The waiter resumes on its own executor.
    boost::asio::awaitable<T> value() {
        Outcome outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
            [this](auto handler) { wait(std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler))); },
            boost::asio::use_awaitable);
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
        if constexpr (std::is_void_v<T>) co_return;
        else co_return std::move(std::get<Value>(outcome));
    }

    template <class U = Value>
    bool resumeReturning(U&& value = U()) {
        return complete(Outcome(std::in_place_index<0>, std::forward<U>(value)));
    }
    bool resumeThrowing(std::exception_ptr error) { return complete(Outcome(std::in_place_index<1>, std::move(error))); }
    template <class E>
    requires(!std::is_same_v<std::decay_t<E>, std::exception_ptr>) bool resumeThrowing(E&& error) {
        return resumeThrowing(std::make_exception_ptr(std::forward<E>(error)));
    }

    // Drops the waiter without resuming it, and every later completion: for a waiter whose
    // executor is going away. The waiter is destroyed here, on the caller's thread.
    void abandon() {
        Handler waiter;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            waiter = std::move(continuation_);
            pending_.reset();
        }
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void resume(Outcome outcome) = 0;
    };
    // Posting (never running the waiter inline) keeps the waiter on its own executor and out of the
    // completer's call stack.
    template <class H>
    struct WaiterImpl final : Waiter {
        explicit WaiterImpl(H h)
            : presence(ContextPresence::of(boost::asio::get_associated_executor(h))), handler(std::move(h)) {}
        struct Resume {
            H handler;
            Outcome outcome;
            void operator()() { std::move(handler)(std::move(outcome)); }
        };
        void resume(Outcome outcome) override {
            // The completer's thread must hold nothing of the waiter's executor once it resumes,
            // and nothing goes back to a waiter whose context has ended.
            presence.handOff(Resume{std::move(handler), std::move(outcome)},
                             [](const Resume& r) { return boost::asio::get_associated_executor(r.handler); });
        }
        ContextPresence presence;
        H handler;
    };
    using Handler = std::unique_ptr<Waiter>;

    bool complete(Outcome outcome) {
        Handler waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
            waiter = std::move(continuation_);
            if (!waiter) {
                pending_.emplace(std::move(outcome));
                return true;
            }
        }
        resume(std::move(waiter), std::move(outcome));
        return true;
    }

    void wait(Handler handler) {
        std::optional<Outcome> outcome;
        {
            std::lock_guard lock(mutex_);
            outcome.swap(pending_);
            if (!outcome) continuation_ = std::move(handler);
        }
        if (outcome) resume(std::move(handler), std::move(*outcome));
    }

    static void resume(Handler handler, Outcome outcome) { handler->resume(std::move(outcome)); }

    mutable std::mutex mutex_;
    Handler continuation_;
    std::optional<Outcome> pending_;
    bool finished_ = false;
};

}  // namespace wendro
