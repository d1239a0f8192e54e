#pragma once

// The processes a run of the daemon left behind, found by the run's mark in their environment
// (PlatformProcess::runMarkVariable), which every child and all it starts inherit whatever group
// or session they move to. Only this user's processes can be read, and only they are signalled.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace wendro::ProcessLeftovers {

// This boot of the machine; none when the kernel does not say.
std::optional<std::string> bootId();

// Whether the process's environment carries one of the marks (read as it is: the caller makes
// sure the id is still the one it means).
bool carries(pid_t pid, const std::vector<std::string>& marks);

// The processes other than this one whose environment carries one of the marks.
std::vector<pid_t> carrying(const std::vector<std::string>& marks);

// Signals each of them. The process is held by a pidfd before its environment is read and
// signalled through it, so an id reused meanwhile is never signalled. Those `spared` holds for
// are left alone. Returns how many were signalled.
std::size_t signalCarrying(const std::vector<std::string>& marks, int sig, const std::function<bool(pid_t)>& spared = {});

}  // namespace wendro::ProcessLeftovers
