#pragma once

// The floor the next run of the workspace channel starts from, in a private file of the host: no
// stamp above it was ever let through, whatever our clock said (a clock stepped back across a
// restart included). It is written ahead of need, a stamp plus a margin, and again only once a
// stamp comes within half the margin of it; in place, in a file of fixed size made at the start,
// so a full disk cannot refuse it; on a thread of its own, so a slow disk holds up only a request
// stamped past what is on disk. An orderly end writes the highest stamp itself, so that a stop
// costs the phone nothing; after a kill the phone waits out at most the margin.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/OneShotContinuation.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wendro {

class WorkspaceReplayFloor {
public:
    static constexpr std::int64_t margin = 5'000;  // milliseconds
    // The record: {"floor":N,"version":1} padded with spaces to this size.
    static constexpr std::size_t recordSize = 64;
    // Longest a request waits for the disk.
    static constexpr std::chrono::seconds waitLimit{20};

    // A stamp that could not be put on disk; what() is the refusal the phone gets.
    struct NotKept : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    static constexpr std::string_view diskFull = "disk full";
    static constexpr std::string_view notWritable = "replay record not writable";
    static constexpr std::string_view tooSlow = "replay record not written in time";
    // The refusal while stamps are unknown.
    static constexpr std::string_view unreadable = "replay record unreadable";

    // Reads what the last run left (a short read) and starts the writer, which makes the file
    // whole at once. A file that is there but unreadable is logged, and stamps up to the end of
    // the window ahead of `now` count as unknown.
    WorkspaceReplayFloor(std::filesystem::path file, Clock& clock, std::int64_t now, std::int64_t window);
    ~WorkspaceReplayFloor();

    WorkspaceReplayFloor(const WorkspaceReplayFloor&) = delete;
    WorkspaceReplayFloor& operator=(const WorkspaceReplayFloor&) = delete;

    // Every stamp up to it is a replay.
    std::int64_t loaded() const { return loaded_; }
    // Stamps above loaded() and up to this one may have been let through by the last run, which
    // left a file that cannot be read: 0 when it could be.
    std::int64_t unknownUntil() const { return unknownUntil_; }

    // A stamp was let through: starts a write ahead once it comes near what is on disk. Never
    // blocks.
    void note(std::int64_t stamp);
    // Returns once the disk covers `stamp`; throws NotKept.
    boost::asio::awaitable<void> keep(std::int64_t stamp);
    // The orderly end: puts `highest` on disk in place of the margin's floor (briefly waited for)
    // and covers nothing more.
    boost::asio::awaitable<void> close(std::int64_t highest);

private:
    struct Waiter {
        std::int64_t stamp;
        std::shared_ptr<OneShotContinuation<void>> box;
    };
    void run();
    int prepareLocked(std::unique_lock<std::mutex>& lock);
    int writeRecord(int fd, std::int64_t value);
    // Opens the file if it is not yet, then writes the value with the lock let go.
    int writeUnlocked(std::unique_lock<std::mutex>& lock, std::int64_t value);
    void settleLocked(int error);

    const std::filesystem::path file_;
    Clock& clock_;
    std::int64_t loaded_ = 0;
    std::int64_t unknownUntil_ = 0;

    std::mutex mutex_;
    std::condition_variable wake_;
    UniqueFd fd_;               // the writer's own
    std::int64_t durable_ = 0;  // what the disk holds; raised only by the writer
    std::int64_t wanted_ = 0;   // the next floor to write
    std::optional<std::int64_t> final_;
    bool closed_ = false;
    bool stopping_ = false;
    bool failing_ = false;  // the last write failed (logged once until one succeeds)
    std::vector<Waiter> waiters_;
    std::shared_ptr<OneShotContinuation<void>> finalBox_;
    std::thread writer_;
};

}  // namespace wendro
