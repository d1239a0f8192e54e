#pragma once

// The ids of the phone commands this host accepted, each kept until its creation time plus the
// acceptance window has passed. Until then a command carrying the id is not fresh enough to be
// refused by its age, so the ledger is what keeps a relay from having it run twice. With a file
// the ids outlive the daemon: the file is small, private and replaced whole.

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

namespace wendro {

class RelayCommandLedger {
public:
    // Far beyond what a phone sends in a window; the soonest to expire go first beyond it.
    static constexpr std::size_t capacity = 20'000;

    // Memory only.
    RelayCommandLedger();
    // Starts from the ids in `file`; a missing or damaged file starts empty.
    explicit RelayCommandLedger(std::filesystem::path file);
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

    // The file's text: one object from id to the expiry in milliseconds since the Unix epoch.
    static std::string encode(const std::map<std::string, Clock::WallTime>& entries);
    static std::map<std::string, Clock::WallTime> decode(std::string_view text);

private:
    void indexLocked();
    void eraseLocked(std::map<std::string, Clock::WallTime>::iterator entry);
    void pruneLocked(Clock::WallTime now);
    void writeUpTo(std::uint64_t version);

    std::optional<std::filesystem::path> file_;
    mutable std::mutex mutex_;
    std::map<std::string, Clock::WallTime> entries_;
    // The same ids by expiry (views of entries_' keys), so pruning a full ledger costs no scan.
    std::multimap<Clock::WallTime, std::string_view> byExpiry_;
    std::uint64_t version_ = 0;

    std::mutex writeMutex_;  // one write at a time; held before mutex_
    std::uint64_t savedVersion_ = 0;
    std::unique_ptr<BlockingPool> writer_;  // last: its thread ends before the rest goes
};

}  // namespace wendro
