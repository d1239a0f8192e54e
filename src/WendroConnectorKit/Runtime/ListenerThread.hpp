#pragma once

// One thread that accepts for every listening socket of the process (the hook server, the ACP
// socket, the admin socket). A listener is added with its descriptor and a callback that takes
// the connections waiting there; add() and remove() are synchronous and may be called from any
// thread but the listener thread itself. The thread runs while a listener is registered and is
// joined when the last one goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace wendro {

class ListenerThread {
public:
    // What a callback found: everything taken, or a failure after which the listener rests for
    // its pause before it is polled again.
    enum class Outcome { drained, failing };
    // Runs on the listener thread when the descriptor is readable; it must not block (the
    // descriptor is non-blocking) and must not call add() or remove().
    using OnReadable = std::function<Outcome()>;

    static ListenerThread& shared();

    ListenerThread();
    ~ListenerThread();
    ListenerThread(const ListenerThread&) = delete;
    ListenerThread& operator=(const ListenerThread&) = delete;

    std::uint64_t add(int descriptor, std::chrono::milliseconds pause, OnReadable onReadable);
    // Returns once the callback is not running and never will again. The caller closes the
    // descriptor afterwards.
    void remove(std::uint64_t id);

private:
    struct Entry {
        int descriptor;
        std::chrono::milliseconds pause;
        OnReadable onReadable;
        std::chrono::steady_clock::time_point restingUntil{};
    };

    void run();
    void wake();

    std::mutex control_;  // one add() or remove() at a time, so starting and joining never race
    std::mutex mutex_;    // the fields below
    std::condition_variable left_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t made_ = 0;
    std::uint64_t running_ = 0;  // the listener whose callback runs now; 0 when none
    bool stopping_ = false;
    const int wake_;
    std::thread thread_;
};

}  // namespace wendro
