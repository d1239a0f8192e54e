#pragma once

// Waiting for a condition that another thread or process makes true and that sends no event to
// wait on (a file appearing, a counter on a server thread): checked every millisecond or so.

#include <chrono>
#include <functional>
#include <thread>

namespace wendro::testsupport {

// How long a test waits for what it needs before it calls the run hung. It only ends a run that
// hangs: a loaded machine running the sanitizer build is many times slower than a quiet one.
inline constexpr std::chrono::seconds defaultLimit{240};

// True as soon as `condition()` holds; false when `limit` passes first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit = defaultLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(100);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(2)) pause *= 2;
    }
    return true;
}

}  // namespace wendro::testsupport
