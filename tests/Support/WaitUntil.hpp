#pragma once

// Waiting for a condition that another thread or process makes true and that sends no event to
// wait on (a file appearing, a counter on a server thread): checked every millisecond or so.

#include <chrono>
#include <functional>
#include <thread>

namespace wendro::testsupport {

// True as soon as `condition()` holds; false when `limit` passes first (a minute by default, as the
// event loop's waits: it only ends a run that hangs).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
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
