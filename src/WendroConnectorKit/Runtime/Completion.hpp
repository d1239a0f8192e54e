#pragma once

// Completing a stored completion handler from any thread: the handler runs later on the
// executor it was started from, never inside the completer's call (so no lock is held and
// the completer never runs the waiter's code).

#include "WendroConnectorKit/Runtime/HandOff.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <tuple>
#include <utility>

namespace wendro {

namespace asio = boost::asio;

// A suspended operation: its type-erased handler and the executor to resume it on (kept in
// its concrete form; the erased any_completion_executor cannot be posted to).
template <class Signature>
struct PendingCompletion {
    asio::any_io_executor executor;
    asio::any_completion_handler<Signature> handler;
    ContextPresence presence;

    template <class Handler>
    static PendingCompletion from(Handler&& handler) {
        auto executor = asio::get_associated_executor(handler);
        return PendingCompletion{asio::any_io_executor(std::move(executor)),
                                 asio::any_completion_handler<Signature>(std::forward<Handler>(handler))};
    }

    PendingCompletion() = default;
    PendingCompletion(asio::any_io_executor executorValue, asio::any_completion_handler<Signature> handlerValue)
        : executor(std::move(executorValue)), handler(std::move(handlerValue)) {
        if (executor) presence = ContextPresence::of(executor);
    }
    PendingCompletion(PendingCompletion&&) noexcept = default;
    // Boost 1.81's any_completion_handler move assignment copies the source into a new wrapper
    // (and dereferences a null one); moving through swap avoids it.
    PendingCompletion& operator=(PendingCompletion&& other) noexcept {
        executor = std::move(other.executor);
        presence = std::move(other.presence);
        asio::any_completion_handler<Signature> taken(std::move(other.handler));
        handler.swap(taken);
        return *this;
    }

    explicit operator bool() const { return handler != nullptr; }

    template <class... Args>
    void completeLater(Args... args) && {
        struct Resume {
            asio::any_io_executor executor;
            asio::any_completion_handler<Signature> handler;
            std::tuple<Args...> args;
            void operator()() {
                std::apply([this](auto&... a) { std::move(handler)(std::move(a)...); }, args);
            }
        };
        // The completer's thread must hold nothing of the waiter's executor once it resumes, and
        // nothing goes back to a waiter whose context has ended.
        presence.handOff(Resume{std::exchange(executor, {}), std::move(handler), {std::move(args)...}},
                         [](const Resume& r) { return r.executor; });
    }
};

}  // namespace wendro
