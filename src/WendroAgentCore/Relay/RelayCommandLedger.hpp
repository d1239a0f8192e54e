#pragma once

// The ids of the phone commands this host accepted or answered, each kept until its creation time
// plus the acceptance window has passed, and also the window and the allowed clock skew of steady
// time since it came, so that a wall clock stepped forward and back again lets none go early. Until
// then a command carrying the id is not fresh enough to be refused by its age, so the ledger is
// what keeps a relay from having it run twice. With a
// file the ids outlive the daemon: each id is one record appended to a private log. A command that
// changes something runs only once the write that carries its id has been flushed (ids accepted
// while one write runs go out together in the next, one flush for them all), and a refusal is said
// only once the refused id is flushed too, so no next start runs what was answered "not run". The
// log keeps room allocated ahead of its end: on a full disk the ids still go there, but as refused.
// A write that fails keeps the ids it carried in memory and for the next write. Ids of reads wait
// for no write: they are kept at once and go out with the next one. An answered command gets a second record, so the next start can
// answer those that a kill left unanswered. The log is rewritten whole only when it holds many
// records that no longer count.
//
// Ids of commands whose second run does no harm (they only read) are the first to give way when
// the ledger is full, in this run and the next. Full of ids that must be kept, it refuses new ones
// rather than forget a live one, and keeps the refused ids beyond its capacity, up to a bound.

#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class RelayCommandLedger {
public:
    // Far beyond what a phone sends in a window.
    static constexpr std::size_t capacity = 20'000;
    // Ids refused for a full ledger, kept beyond capacity so that their commands never run: a
    // flood of a few times the capacity is still answered.
    static constexpr std::size_t refusalRoom = 2 * capacity;
    // Records appended beyond the ids counted at the last rewrite before the log is rewritten.
    static constexpr std::size_t minimumSlack = 1024;
    // Bytes allocated ahead of the log's end, so that refusals and answers are still recorded on a
    // full disk.
    static constexpr std::size_t roomAhead = 256 * 1024;

    // One write of the log and what came of it; touched by the writer, read after save().
    struct Write {
        std::uint64_t serial = 0;
        bool done = false;
        std::exception_ptr failure;
        // The ids it carried are on disk: also with a failure, when only the room ahead took them
        // (their commands are refused).
        bool recorded = false;
    };
    // full: kept as refused, beyond capacity; unkept: not even its refusal could be kept.
    enum class Admission { fresh, repeat, full, unkept };
    // A moment on both clocks.
    struct Instant {
        Clock::WallTime wall;
        Clock::SteadyTime steady;
    };
    // The steady time an id is kept at least: the acceptance window and the clock skew the relay
    // client allows on either side.
    static constexpr std::chrono::seconds steadyKeep{1200};
    struct Admitted {
        Admission admission = Admission::fresh;
        // For a fresh id kept in the file: the write that carries it, for save().
        std::shared_ptr<Write> write{};
    };

    // Memory only.
    RelayCommandLedger();
    // Starts from the ids in the log `file`; a missing file starts empty, a torn last record (a
    // crash while it was written) or a damaged one is skipped. `formerFile`, a ledger of the
    // older whole-file form (one JSON object from id to expiry), is read too, and removed once
    // its ids are in the log. Ids whose steady time left is not known (written before the machine
    // started, or by an older daemon) are kept for steadyKeep from `startedAt`.
    explicit RelayCommandLedger(std::filesystem::path file, std::optional<std::filesystem::path> formerFile = std::nullopt,
                                Clock::SteadyTime startedAt = std::chrono::steady_clock::now());
    ~RelayCommandLedger();

    RelayCommandLedger(const RelayCommandLedger&) = delete;
    RelayCommandLedger& operator=(const RelayCommandLedger&) = delete;

    // How an admitted id is kept. `awaited`: its command runs once the id is in the file (save()
    // with the admission's write), beyond the room kept ahead. `refused`: its refusal is said once
    // the id is in the file, the room ahead included. `written`: kept at once, into the file with
    // the next write, which this starts. `yielding`: as written, and it gives way when room is needed.
    enum class Keep { awaited, refused, written, yielding };

    // Remembers `id` until `expiresAt` and steadyKeep from `now`: repeat when it is remembered
    // already (and not expired at `now`); full when the ledger holds `capacity` ids that must be
    // kept, the id then kept as refused (its write given, as for `refused`); unkept when the room
    // for such refusals is taken too.
    // Thread-safe, as is everything below.
    Admitted admit(const std::string& id, Clock::WallTime expiresAt, Instant now, Keep keep = Keep::awaited);
    // admit(), written; true when fresh.
    bool remember(const std::string& id, Clock::WallTime expiresAt, Instant now);
    bool contains(const std::string& id, Instant now) const;
    // True once the record of `id` is in the file (or it is no longer kept, or there is no file).
    bool recorded(const std::string& id) const;
    std::map<std::string, Clock::WallTime> entries() const;

    // Returns once the write that carries the id of `write` has ended (at once without a file).
    // Throws std::system_error when it failed; the ids it carried stay, for the next write.
    asio::awaitable<void> save(std::shared_ptr<Write> write);
    // Returns once everything remembered or answered before the call is in the file, retrying
    // what an earlier failed write left pending. Throws std::system_error when it cannot be written.
    asio::awaitable<void> save();

    // The command of `id` was answered: its record says so with the next write, which this
    // starts (written, not flushed: a kill does not lose it), so that the next start does not
    // answer it again. A write that fails keeps it pending for the next one.
    void answered(const std::string& id);
    // Kept ids that an earlier run accepted and never answered (it was killed), live at `now`.
    std::vector<std::string> unanswered(Instant now) const;

    // One record of the log: a line `["<id>",<expiry in milliseconds since the Unix epoch>]`, with
    // `,"answered"` before the bracket once its command was answered; then, when the steady
    // deadline is known, a line `["<id>",<expiry>,"kept",<the steady deadline in milliseconds of the
    // steady clock>]` ("yields" in place of "kept" for an id that gives way), which a daemon of the
    // release before skips while it reads the first. The steady deadlines count in the boot named
    // by the log's `["",0,"boot","<boot id>"]` line. The form of that one release, the deadline
    // after the expiry in the record itself, is read too.
    static std::string encodeRecord(const std::string& id, Clock::WallTime expiresAt, bool answered = false,
                                    std::optional<Clock::SteadyTime> keptUntil = std::nullopt, bool yields = false);
    struct Decoded {
        std::map<std::string, Clock::WallTime> entries;      // a later record of an id wins
        std::map<std::string, Clock::SteadyTime> keptUntil;  // of the records that carry it
        std::string boot;                                    // the boot of the steady deadlines
        std::set<std::string> answered;                      // ids with an answered record
        std::set<std::string> yields;                        // ids that give way
        std::size_t records = 0;                             // records read
        bool intact = true;                                  // no torn or damaged record
    };
    static Decoded decodeLog(std::string_view text);
    // The older whole-file form; anything else gives no ids.
    static std::map<std::string, Clock::WallTime> decodeWholeFile(std::string_view text);

private:
    struct Entry {
        Clock::WallTime expiresAt;
        Clock::SteadyTime keptUntil;
        bool yields = false;
        bool answered = false;
        std::uint64_t write = 0;  // the serial of the write that carries it; 0: in the file at the start
        bool onDisk = true;
        bool steadyPassed = false;  // keptUntil passed: only the wall expiry holds it
        bool liveAt(Instant now) const { return expiresAt >= now.wall || keptUntil >= now.steady; }
    };
    struct Record {
        std::string id;
        Clock::WallTime expiresAt;
        Clock::SteadyTime keptUntil;
        bool answered = false;
        bool yields = false;
        bool flushed = false;  // a command or a refusal waits for it
        bool runs = false;     // its command runs once it is flushed
    };
    using Entries = std::map<std::string, Entry>;
    // Ids by the deadline that holds them now (views of entries_' keys), so pruning costs no scan:
    // by steady deadline until it passes, then by wall expiry.
    struct Index {
        std::multimap<Clock::SteadyTime, std::string_view> bySteady;
        std::multimap<Clock::WallTime, std::string_view> byWall;
        bool empty() const { return bySteady.empty() && byWall.empty(); }
        std::string_view soonest() const { return byWall.empty() ? bySteady.begin()->second : byWall.begin()->second; }
    };

    Index& indexOf(const Entry& entry) { return entry.yields ? yielding_ : kept_; }
    void indexLocked(Entries::iterator entry);
    void unindexLocked(Entries::iterator entry);
    void eraseLocked(Entries::iterator entry);
    void pruneLocked(Instant now);
    void startWrite();
    std::exception_ptr writeOpen();
    // False when the records went only into the room kept ahead: those that would run may not.
    bool writeRecords(const std::vector<Record>& records, std::uint64_t serial);
    void rewrite(std::uint64_t serial);
    bool append(const std::vector<Record>& records);
    // Allocates the file up to `end` (its length unchanged); false when the disk has no room.
    bool allocateTo(std::uint64_t end);
    void markOnDisk(const std::vector<Record>& records);

    std::optional<std::filesystem::path> file_;
    std::optional<std::filesystem::path> formerFile_;
    mutable std::mutex mutex_;
    Entries entries_;
    Index kept_;
    Index yielding_;
    std::string boot_;  // this boot's id, of the steady deadlines written
    std::set<std::string> unanswered_;
    // Since the last write began, in order, and the write that will carry them.
    std::vector<Record> unwritten_;
    std::shared_ptr<Write> open_;
    std::uint64_t nextSerial_ = 1;  // of the open write
    bool writeQueued_ = false;      // a write nobody waits for is queued and has not begun

    // Touched by the writer alone, under writeMutex_.
    std::mutex writeMutex_;  // one write at a time; held before mutex_
    UniqueFd log_;           // open for appending while the file is known to be whole
    std::uint64_t logLength_ = 0;
    std::uint64_t allocated_ = 0;  // of log_, from its start
    bool needsRewrite_ = true;     // missing, torn, damaged or unknown after a failed flush: write it whole
    std::size_t recordsInFile_ = 0;
    std::unique_ptr<BlockingPool> writer_;  // last: its thread ends before the rest goes
};

}  // namespace wendro
