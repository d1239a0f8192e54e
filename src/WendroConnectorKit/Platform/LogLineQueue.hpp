#pragma once

// Whole log lines handed to a writer thread of their own, so that no thread that logs waits for
// what is behind the descriptor (daemon.log on a disk that hangs, a pipe nobody reads):
//
//     LogLineQueue queue(STDERR_FILENO, 256 * 1024, &droppedLinesNotice);
//     queue.push(std::move(line));   // never waits for the descriptor
//     queue.flush();                 // before the process ends with _exit
//
// The queue holds at most `capacity` bytes of lines not yet written; a line that does not fit is
// dropped and counted, and once the writer has caught up (nothing queued) the count goes out as a
// line of its own. Lines are written in the order they were pushed; a failed write loses its
// lines silently. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace wendro {

class LogLineQueue {
public:
    // The line that says `count` lines were dropped.
    using DropNotice = std::string (*)(std::size_t count);

    LogLineQueue(int descriptor, std::size_t capacity, DropNotice notice);
    // Writes what is queued, then ends the thread.
    ~LogLineQueue();
    LogLineQueue(const LogLineQueue&) = delete;
    LogLineQueue& operator=(const LogLineQueue&) = delete;

    // False when the line did not fit and was dropped.
    bool push(std::string line);
    // Returns once every line pushed before the call is written, and the count of any dropped
    // before it too. Waits as long as the descriptor does.
    void flush();
    // Dropped lines whose count has not gone out yet.
    std::size_t droppedUnreported() const;

    // Every byte of `text` to `descriptor`, in as many writes as it takes (EINTR retried); false
    // when a write failed.
    static bool writeWhole(int descriptor, const char* text, std::size_t size);

    // From now on every logger line of the process goes through a queue of `capacity` bytes to
    // standard error (the daemon, whose standard error may be daemon.log on a disk that hangs).
    // Once per process, before it starts other threads; the queue lives as long as the process.
    static constexpr std::size_t standardErrorBytes = 256 * 1024;
    static void takeStandardError(std::size_t capacity = standardErrorBytes);
    // The queue in front of standard error; none before takeStandardError().
    static LogLineQueue* standardError();

private:
    void run();

    const int descriptor_;
    const std::size_t capacity_;
    const DropNotice notice_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;  // queued and being written
    std::size_t dropped_ = 0;
    std::uint64_t accepted_ = 0;
    std::uint64_t done_ = 0;     // lines written (or failed)
    std::uint64_t notices_ = 0;  // counts of dropped lines written
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace wendro
