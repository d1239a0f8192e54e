#pragma once

// The ledger of hand-overs of phone-started Claude Code tasks to the Claude desktop app
// (claude-desktop-sync.json in the host data folder) and the rules that choose which tasks to
// hand over and when a failed hand-over is tried again. The ledger is a plain value with one
// owner at a time; every recorded attempt is written at once, atomically.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/TaskRecord.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendro {

class ClaudeDesktopSyncRecord {
public:
    using Time = std::chrono::system_clock::time_point;

    static constexpr std::size_t defaultLimit = 500;
    static constexpr std::int64_t maxAttempts = 3;
    static constexpr std::chrono::seconds retryInterval{600};

    struct Entry {
        std::string taskId{};
        std::int64_t attempts = 0;
        std::string lastAttemptAt{};  // UTC, whole seconds, "Z"
        bool done = false;

        bool operator==(const Entry&) const = default;
        void toJSON(Encoder& e) const;
        static Entry fromJSON(const Decoder& d);
    };

    // Loaded from `url` when given; without one the ledger lives in memory only.
    explicit ClaudeDesktopSyncRecord(std::optional<std::filesystem::path> url = std::nullopt);

    // No entry, or one not done, under maxAttempts and last tried retryInterval ago or earlier.
    bool shouldAttempt(const std::string& taskId, Time now) const;
    bool hasAttempted(const std::string& taskId) const;
    // Ids of the entries not done, ascending.
    std::vector<std::string> pendingTaskIds() const;
    void recordAttempt(const std::string& taskId, Time now);
    void markDone(const std::string& taskId, Time now);
    // Keeps the `limit` most recently attempted entries and writes the file (when there is one).
    void save();

    std::optional<std::filesystem::path> url;
    std::size_t limit = defaultLimit;
    std::map<std::string, Entry> entries;
    bool loadFailed = false;  // the file existed but did not decode

private:
    void load();
};

namespace ClaudeDesktopSync {

using Time = ClaudeDesktopSyncRecord::Time;

inline constexpr std::chrono::seconds lookBack{86'400};
inline constexpr std::size_t firstAttemptBatch = 3;
inline constexpr double passInterval = 60;

// Settled Claude Code tasks started since `since` (at most a day back) that the ledger allows
// and that have a resume link; oldest first, ties by id.
std::vector<TaskRecord> candidates(const std::vector<TaskRecord>& tasks, const ClaudeDesktopSyncRecord& ledger, Time since,
                                   Time now);

// The first three tasks, in the given order, that were never tried.
std::vector<TaskRecord> untriedTasks(const std::vector<TaskRecord>& tasks, const ClaudeDesktopSyncRecord& ledger);

// Completed, interrupted or idle.
bool isSettled(TaskStatus status);

// Whether a pass runs: never without `enabled`; then when `forced`, or when not `busy` and at
// least `passInterval` seconds have gone by.
bool shouldRun(bool enabled, bool forced, bool busy, double secondsSinceLastPass);

std::filesystem::path defaultLedgerURL();

}  // namespace ClaudeDesktopSync

}  // namespace wendro
