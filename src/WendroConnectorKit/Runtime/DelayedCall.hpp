#pragma once

// A call made a while later on the caller's executor, holding its owner only weakly meanwhile.
//
//     auto retry = [](Owner& self) { self.retry(); };
//     spawnTask(strand, "owner.retry", callLater(weak_from_this(), clock, delay, std::move(retry)));
//
// Once `delay` has passed on `clock`, `call(owner)` runs if the owner still lives; a `call` that
// returns an awaitable is awaited with the owner held. A wait ended by cancellation calls nothing,
// unless `CutWait::countsAsOver` (a flush that must happen all the same); even then an awaitable
// call cannot start in the cancelled coroutine (its co_await throws), only a plain one runs.

#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace wendro {

enum class CutWait { endsTheCall, countsAsOver };

template <class Owner, class Call>
asio::awaitable<void> callLater(std::weak_ptr<Owner> owner, Clock& clock, Clock::Duration delay, Call call,
                                CutWait cut = CutWait::endsTheCall) {
    try {
        co_await clock.sleepFor(delay);
    } catch (...) {
        if (cut == CutWait::endsTheCall) co_return;
    }
    auto self = owner.lock();
    if (!self) co_return;
    if constexpr (std::is_void_v<std::invoke_result_t<Call&, Owner&>>)
        call(*self);
    else
        co_await call(*self);
}

// callLater with the time to call at.
template <class Owner, class Call>
asio::awaitable<void> callAt(std::weak_ptr<Owner> owner, Clock& clock, Clock::SteadyTime at, Call call,
                             CutWait cut = CutWait::endsTheCall) {
    try {
        co_await clock.sleepUntil(at);
    } catch (...) {
        if (cut == CutWait::endsTheCall) co_return;
    }
    auto self = owner.lock();
    if (!self) co_return;
    if constexpr (std::is_void_v<std::invoke_result_t<Call&, Owner&>>)
        call(*self);
    else
        co_await call(*self);
}

}  // namespace wendro
