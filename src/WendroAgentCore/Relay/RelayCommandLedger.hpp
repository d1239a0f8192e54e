#pragma once

// The ids of the phone commands this host accepted, each kept until its creation time plus the
// acceptance window has passed. Until then a command carrying the id is not fresh enough to be
// refused by its age, so the ledger is what keeps a relay from having it run twice. With a file
// the ids outlive the daemon: each accepted id is one record appended to a private log and
// flushed before its command runs (one flush per command, not a whole new file); the log is
// rewritten whole only when it holds many records that no longer count.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

class RelayCommandLedger {
public:
    // Far beyond what a phone sends in a window; the soonest to expire go first beyond it.
    static constexpr std::size_t capacity = 20'000;
    // Records appended beyond the ids counted at the last rewrite before the log is rewritten.
    static constexpr std::size_t minimumSlack = 1024;

    // Memory only.
    RelayCommandLedger();
    // Starts from the ids in the log `file`; a missing file starts empty, a torn last record (a
    // crash while it was written) or a damaged one is skipped. `formerFile`, a ledger of the
    // older whole-file form (one JSON object from id to expiry), is read too, and removed once
    // its ids are in the log.
    explicit RelayCommandLedger(std::filesystem::path file, std::optional<std::filesystem::path> formerFile = std::nullopt);
    ~RelayCommandLedger();

    RelayCommandLedger(const RelayCommandLedger&) = delete;
    RelayCommandLedger& operator=(const RelayCommandLedger&) = delete;

    // Remembers `id` until `expiresAt`; false when it is remembered already (and not expired at `now`).
    // Thread-safe.
    bool remember(const std::string& id, Clock::WallTime expiresAt, Clock::WallTime now);
    bool contains(const std::string& id, Clock::WallTime now) const;
    std::map<std::string, Clock::WallTime> entries() const;

    // Returns once every id remembered before the call is in the file (at once without a file).
    // Writes are grouped: ids remembered while one write runs go out together in the next. Throws
    // std::system_error when the file cannot be written.
    asio::awaitable<void> save();

    // One record of the log: a line `["<id>",<expiry in milliseconds since the Unix epoch>]`.
    static std::string encodeRecord(const std::string& id, Clock::WallTime expiresAt);
    struct Decoded {
        std::map<std::string, Clock::WallTime> entries;  // a later record of an id wins
        std::size_t records = 0;                          // records read
        bool intact = true;                               // no torn or damaged record
    };
    static Decoded decodeLog(std::string_view text);
    // The older whole-file form; anything else gives no ids.
    static std::map<std::string, Clock::WallTime> decodeWholeFile(std::string_view text);

private:
    void indexLocked();
    void eraseLocked(std::map<std::string, Clock::WallTime>::iterator entry);
    void pruneLocked(Clock::WallTime now);
    void writeUpTo(std::uint64_t version);
    void rewrite();
    void append(const std::vector<std::pair<std::string, Clock::WallTime>>& records);

    std::optional<std::filesystem::path> file_;
    std::optional<std::filesystem::path> formerFile_;
    mutable std::mutex mutex_;
    std::map<std::string, Clock::WallTime> entries_;
    // The same ids by expiry (views of entries_' keys), so pruning a full ledger costs no scan.
    std::multimap<Clock::WallTime, std::string_view> byExpiry_;
    // Remembered since the last write began, in order.
    std::vector<std::pair<std::string, Clock::WallTime>> unwritten_;
    std::uint64_t version_ = 0;

    // Touched by the writer alone, under writeMutex_.
    std::mutex writeMutex_;  // one write at a time; held before mutex_
    std::uint64_t savedVersion_ = 0;
    UniqueFd log_;                 // open for appending once the file is known to be whole
    bool needsRewrite_ = true;     // missing, torn, damaged or a failed append: write it whole
    std::size_t recordsInFile_ = 0;
    std::size_t idsAtRewrite_ = 0;
    std::unique_ptr<BlockingPool> writer_;  // last: its thread ends before the rest goes
};

}  // namespace wendro
