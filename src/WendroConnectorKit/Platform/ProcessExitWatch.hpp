#pragma once

// News of a child's end without reaping it, so the reaping stays with the child's owner.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <sys/types.h>

namespace wendro {

// Calls `onExit` once on `executor` when the child `pid` has ended (a pidfd becomes readable; on
// kernels without pidfd a thread waits with WNOWAIT). The child must not be reaped before.
void watchProcessExit(const boost::asio::any_io_executor& executor, pid_t pid, std::function<void()> onExit);

}  // namespace wendro
