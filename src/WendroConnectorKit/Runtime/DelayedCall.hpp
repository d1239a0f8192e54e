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

namespace delayedcall {

// The wait starts when the coroutine first runs, so a deadline counts from then, not from the call.
template <class Owner, class Wait, class Call>
asio::awaitable<void> callAfter(std::weak_ptr<Owner> owner, Wait wait, Call call, CutWait cut) {
    try {
        co_await wait();
    } catch (...) {
        if (cut == CutWait::endsTheCall) co_return;
    }
    auto self = owner.lock();
    if (!self) co_return;
    if constexpr (std::is_void_v<std::invoke_result_t<Call&, Owner&>>) call(*self);
    else co_await call(*self);
}

}  // namespace delayedcall

template <class Owner, class Call>
asio::awaitable<void> callLater(std::weak_ptr<Owner> owner, Clock& clock, Clock::Duration delay, Call call,
                                CutWait cut = CutWait::endsTheCall) {
    return delayedcall::callAfter(
        std::move(owner), [&clock, delay] { return clock.sleepFor(delay); }, std::move(call), cut);
}

// callLater with the time to call at.
template <class Owner, class Call>
asio::awaitable<void> callAt(std::weak_ptr<Owner> owner, Clock& clock, Clock::SteadyTime at, Call call,
                             CutWait cut = CutWait::endsTheCall) {
    return delayedcall::callAfter(
        std::move(owner), [&clock, at] { return clock.sleepUntil(at); }, std::move(call), cut);
}

}  // namespace wendro
