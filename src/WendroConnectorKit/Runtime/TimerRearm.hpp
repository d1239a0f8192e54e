#pragma once

// asio's reactor leaves its timer descriptor set for the earliest deadline it was given, also once
// that timer was cancelled: the thread then wakes at that time for nothing. After a cancel,
//
//     timer.cancel();
//     rearmReactorTimer(timer.get_executor());
//
// sets the descriptor again from the timers that are left.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>

namespace wendro {

namespace detail {
// Traits of their own give these timers a queue of their own in the reactor, in which a new wait
// is always the earliest: that is what makes the reactor set its descriptor anew.
struct RearmWaitTraits : boost::asio::wait_traits<std::chrono::steady_clock> {};
}  // namespace detail

inline void rearmReactorTimer(const boost::asio::any_io_executor& executor) {
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, detail::RearmWaitTraits> nudge(executor);
    nudge.expires_after(std::chrono::hours(24));
    nudge.async_wait([](const boost::system::error_code&) {});
}  // leaving cancels the nudge's own wait, which the reactor counts no more

}  // namespace wendro
