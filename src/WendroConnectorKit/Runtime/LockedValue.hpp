#pragma once

// A small value shared between threads, guarded by a plain mutex. Keep the work inside
// withLock() short: it runs under the lock.

#include <mutex>
#include <type_traits>
#include <utility>

namespace wendro {

template <class T>
class LockedValue {
public:
    LockedValue() = default;
    explicit LockedValue(T value) : value_(std::move(value)) {}

    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    // Calls `function(T&)` under the lock and returns what it returns.
    template <class Function>
    decltype(auto) withLock(Function&& function) {
        std::lock_guard lock(mutex_);
        return std::forward<Function>(function)(value_);
    }

    template <class Function>
    decltype(auto) withLock(Function&& function) const {
        std::lock_guard lock(mutex_);
        return std::forward<Function>(function)(std::as_const(value_));
    }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // Stores `value` and returns the previous one.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace wendro
