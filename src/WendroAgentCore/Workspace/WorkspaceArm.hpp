#pragma once

// The arming window: the phone must arm the workspace before it may change anything on the
// computer, and the window closes by itself ten minutes after the last permitted use.

#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <chrono>
#include <mutex>
#include <optional>

namespace wendro {

class WorkspaceArm {
public:
    static constexpr std::chrono::seconds window{600};

    explicit WorkspaceArm(Clock& clock) : clock_(clock) {}

    void set(bool armed) {
        std::lock_guard lock(mutex_);
        until_ = armed ? clock_.now() + window : Clock::WallTime::min();
    }
    bool isArmed() const {
        std::lock_guard lock(mutex_);
        return clock_.now() < until_;
    }
    // While armed, extends the window from now and answers true; otherwise false, unchanged.
    bool permitUse() {
        std::lock_guard lock(mutex_);
        const auto now = clock_.now();
        if (!(now < until_)) return false;
        until_ = now + window;
        return true;
    }
    std::optional<Clock::WallTime> armedUntil() const {
        std::lock_guard lock(mutex_);
        if (!(clock_.now() < until_)) return std::nullopt;
        return until_;
    }

private:
    Clock& clock_;
    mutable std::mutex mutex_;
    Clock::WallTime until_ = Clock::WallTime::min();
};

}  // namespace wendro
