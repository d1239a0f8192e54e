#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/GuardedFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/WholeWrite.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <system_error>
#include <variant>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {

namespace {

// The first line of a log that records answers: the records before it (a log of an older
// daemon) say nothing about whether their commands were answered.
constexpr std::string_view answersMarker = "[\"\",0,\"answers\"]";
constexpr std::string_view answeredTag = "\"answered\"";
constexpr std::string_view keptTag = "\"kept\"";
constexpr std::string_view yieldsTag = "\"yields\"";

std::int64_t millisecondsOf(Clock::WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

Clock::WallTime timeOf(std::int64_t milliseconds) { return Clock::WallTime(std::chrono::milliseconds(milliseconds)); }

std::int64_t steadyMillisecondsOf(Clock::SteadyTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The steady clock counts from the machine's start: its deadlines mean something only in the
// boot that wrote them.
std::string currentBoot() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(in, boot);
    return boot;
}

std::string bootLine(const std::string& boot) {
    if (boot.empty()) return {};
    std::string out = "[\"\",0,\"boot\",";
    ProtocolJSON::writeString(out, boot);
    out += "]\n";
    return out;
}

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

const PlatformLogger& log() { return logger(LogArea::relayclient); }

}  // namespace

RelayCommandLedger::RelayCommandLedger() = default;

RelayCommandLedger::RelayCommandLedger(std::filesystem::path file, std::optional<std::filesystem::path> formerFile,
                                       Clock::SteadyTime startedAt)
    : file_(std::move(file)), formerFile_(std::move(formerFile)), boot_(currentBoot()),
      writer_(std::make_unique<BlockingPool>(1)) {
    bool whole = false;
    std::size_t length = 0;
    Decoded decoded;
    if (auto text = AtomicFile::read(*file_)) {
        decoded = decodeLog(*text);
        length = text->size();
        recordsInFile_ = decoded.records;
        // A log without the marker is rewritten with it, so that what is unanswered in it means so;
        // one of another boot, so that its steady deadlines count in this one.
        whole = decoded.intact && !boot_.empty() && decoded.boot == boot_ &&
                text->starts_with(std::string(answersMarker) + "\n" + bootLine(boot_));
    }
    const bool sameBoot = !boot_.empty() && decoded.boot == boot_;
    const Clock::SteadyTime unknown = startedAt + steadyKeep;
    for (auto& [id, at] : decoded.entries) {
        auto steady = decoded.keptUntil.find(id);
        entries_.emplace(id, Entry{at, sameBoot && steady != decoded.keptUntil.end() ? steady->second : unknown,
                                   decoded.yields.count(id) > 0, decoded.answered.count(id) > 0, 0});
    }
    if (formerFile_) {
        if (auto text = AtomicFile::read(*formerFile_)) {
            for (const auto& [id, at] : decodeWholeFile(*text)) {
                auto [entry, inserted] = entries_.emplace(id, Entry{at, unknown, false, true, 0});
                if (!inserted) entry->second.expiresAt = std::max(entry->second.expiresAt, at);
            }
            whole = false;  // the next write puts them in the log and removes the former file
        } else {
            formerFile_.reset();
        }
    }
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        indexLocked(entry);
        if (!entry->second.answered) unanswered_.insert(entry->first);
    }
    // Appended to as it is: its ids are on disk since the run that flushed them.
    if (whole) log_.reset(::open(file_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    logLength_ = allocated_ = length;
    needsRewrite_ = !log_;
    // The file and its room ahead made now, while the disk may have room, not at the first command.
    writeQueued_ = true;
    startWrite();
}

RelayCommandLedger::~RelayCommandLedger() = default;

RelayCommandLedger::Admitted RelayCommandLedger::admit(const std::string& id, Clock::WallTime expiresAt, Instant now,
                                                       Keep keep) {
    Admitted admitted;
    {
        std::lock_guard lock(mutex_);
        if (auto found = entries_.find(id); found != entries_.end()) {
            if (found->second.liveAt(now)) return {Admission::repeat};
            eraseLocked(found);
        }
        pruneLocked(now);
        if (entries_.size() >= capacity) {
            // Ids that may give way do; the others are live and must stay, and so must the refusal
            // of this one, or its command could run when it came again with room.
            if (!yielding_.empty()) {
                eraseLocked(entries_.find(std::string(yielding_.soonest())));
            } else {
                if (entries_.size() >= capacity + refusalRoom) return {Admission::unkept};
                admitted.admission = Admission::full;
                // A read's refusal waits for no disk, as the read would not have: run later, it does no harm.
                keep = keep == Keep::yielding ? Keep::written : Keep::refused;
            }
        }
        const auto entry =
            entries_.emplace(id, Entry{expiresAt, now.steady + steadyKeep, keep == Keep::yielding, false, 0}).first;
        indexLocked(entry);
        if (!file_) return admitted;
        entry->second.onDisk = false;
        if (!open_) {
            open_ = std::make_shared<Write>();
            open_->serial = nextSerial_;
        }
        entry->second.write = open_->serial;
        const bool waits = keep == Keep::awaited || keep == Keep::refused;
        unwritten_.push_back(
            Record{id, expiresAt, entry->second.keptUntil, false, keep == Keep::yielding, waits, keep == Keep::awaited});
        if (waits) {
            admitted.write = open_;
            return admitted;
        }
        if (std::exchange(writeQueued_, true)) return admitted;
    }
    startWrite();
    return admitted;
}

bool RelayCommandLedger::remember(const std::string& id, Clock::WallTime expiresAt, Instant now) {
    return admit(id, expiresAt, now, Keep::written).admission == Admission::fresh;
}

bool RelayCommandLedger::contains(const std::string& id, Instant now) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    return found != entries_.end() && found->second.liveAt(now);
}

bool RelayCommandLedger::recorded(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    return found == entries_.end() || found->second.onDisk;
}

std::map<std::string, Clock::WallTime> RelayCommandLedger::entries() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, Clock::WallTime> out;
    for (const auto& [id, entry] : entries_) out.emplace_hint(out.end(), id, entry.expiresAt);
    return out;
}

void RelayCommandLedger::answered(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end() || found->second.answered) return;
        found->second.answered = true;
        unanswered_.erase(id);
        if (!file_) return;
        unwritten_.push_back(Record{id, found->second.expiresAt, found->second.keptUntil, true});
        if (std::exchange(writeQueued_, true)) return;
    }
    startWrite();
}

std::vector<std::string> RelayCommandLedger::unanswered(Instant now) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& id : unanswered_)
        if (auto found = entries_.find(id); found != entries_.end() && found->second.liveAt(now)) out.push_back(id);
    return out;
}

void RelayCommandLedger::indexLocked(Entries::iterator entry) {
    auto& index = indexOf(entry->second);
    const std::string_view id(entry->first);
    if (entry->second.steadyPassed) index.byWall.emplace(entry->second.expiresAt, id);
    else index.bySteady.emplace(entry->second.keptUntil, id);
}

void RelayCommandLedger::unindexLocked(Entries::iterator entry) {
    auto drop = [&](auto& byTime, const auto& time) {
        auto [from, to] = byTime.equal_range(time);
        for (auto it = from; it != to; ++it) {
            if (it->second.data() == entry->first.data()) {
                byTime.erase(it);
                return;
            }
        }
    };
    auto& index = indexOf(entry->second);
    if (entry->second.steadyPassed) drop(index.byWall, entry->second.expiresAt);
    else drop(index.bySteady, entry->second.keptUntil);
}

void RelayCommandLedger::eraseLocked(Entries::iterator entry) {
    unindexLocked(entry);
    unanswered_.erase(entry->first);
    entries_.erase(entry);
}

void RelayCommandLedger::pruneLocked(Instant now) {
    for (auto* index : {&kept_, &yielding_}) {
        // Past its steady deadline an id waits for its wall expiry alone.
        while (!index->bySteady.empty() && index->bySteady.begin()->first < now.steady) {
            auto entry = entries_.find(std::string(index->bySteady.begin()->second));
            index->bySteady.erase(index->bySteady.begin());
            entry->second.steadyPassed = true;
            indexLocked(entry);
        }
        while (!index->byWall.empty() && index->byWall.begin()->first < now.wall) {
            const std::string id(index->byWall.begin()->second);
            index->byWall.erase(index->byWall.begin());
            unanswered_.erase(id);
            entries_.erase(id);
        }
    }
}

// ---- the writer ------------------------------------------------------------------------------

asio::awaitable<void> RelayCommandLedger::save(std::shared_ptr<Write> write) {
    if (!file_ || !write) co_return;
    auto job = [this, write] {
        std::lock_guard lock(writeMutex_);
        if (!write->done) writeOpen();
    };
    co_await writer_->run(std::move(job));
    if (write->failure) std::rethrow_exception(write->failure);
}

asio::awaitable<void> RelayCommandLedger::save() {
    if (!file_) co_return;
    auto job = [this] {
        std::lock_guard lock(writeMutex_);
        if (auto failure = writeOpen()) std::rethrow_exception(failure);
    };
    co_await writer_->run(std::move(job));
}

void RelayCommandLedger::startWrite() {
    // Nobody waits for it; the pool's end does, before the ledger goes.
    asio::post(writer_->executor(), [this] {
        {
            std::lock_guard lock(mutex_);
            writeQueued_ = false;
        }
        std::lock_guard lock(writeMutex_);
        writeOpen();  // a failure keeps the answered records for the next write
    });
}

std::exception_ptr RelayCommandLedger::writeOpen() {
    std::vector<Record> records;
    std::shared_ptr<Write> write;
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        records.swap(unwritten_);
        write = std::exchange(open_, nullptr);
        serial = nextSerial_++;
    }
    std::exception_ptr failure;
    bool roomy = true;
    if (records.empty() && !needsRewrite_ && log_) allocateTo(logLength_ + roomAhead);
    if (!records.empty() || needsRewrite_) {
        try {
            roomy = writeRecords(records, serial);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) markOnDisk(records);
    if (failure) {
        std::lock_guard lock(mutex_);
        // Not on record: the next write carries them, and until then they are kept here, so the
        // commands refused for it are not run when they come again.
        std::vector<Record> pending;
        for (auto& record : records) {
            auto found = entries_.find(record.id);
            if (found == entries_.end()) continue;
            if (!record.answered) found->second.write = nextSerial_;
            record.runs = false;  // its command is refused; its refusal waits for the record
            pending.push_back(std::move(record));
        }
        unwritten_.insert(unwritten_.begin(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    }
    if (write) {
        write->recorded = !failure;
        write->failure = failure;
        if (!roomy) {
            write->failure = std::make_exception_ptr(
                std::system_error(ENOSPC, std::generic_category(), file_->string() + " 只剩给拒绝留的空间"));
        }
        write->done = true;
    }
    return failure;
}

void RelayCommandLedger::markOnDisk(const std::vector<Record>& records) {
    std::lock_guard lock(mutex_);
    for (const auto& record : records) {
        if (record.answered) continue;
        if (auto found = entries_.find(record.id); found != entries_.end()) found->second.onDisk = true;
    }
}

bool RelayCommandLedger::writeRecords(const std::vector<Record>& records, std::uint64_t serial) {
    std::size_t live = 0;
    {
        std::lock_guard lock(mutex_);
        live = entries_.size();
    }
    // Appends to a log renamed away or replaced (in a data folder others could write in) would be
    // lost to the next start: it is written whole again at its path.
    if (log_ && !needsRewrite_ && !GuardedFile::namesOpenFile(file_->string(), log_.get())) {
        log().warning(logPublic(file_->filename().string()), " 已不是在写的文件（被移走或换掉了），在原处重写");
        needsRewrite_ = true;
    }
    if (needsRewrite_ || !log_ || formerFile_) {
        rewrite(serial);
        return true;
    }
    // Records of expired or pruned ids only cost reading time: the log is rewritten once they
    // outnumber the ids that count.
    if (recordsInFile_ + records.size() > 2 * live + minimumSlack) {
        try {
            rewrite(serial);
            return true;
        } catch (const std::system_error&) {
            // No room for a second copy: appending may still fit.
        }
    }
    return append(records);
}

bool RelayCommandLedger::allocateTo(std::uint64_t end) {
    if (end <= allocated_) return true;
    // Blocks beyond the end, the length unchanged: a reader sees only whole records.
    // A little more than asked, so that not every append allocates; on a full disk little runs
    // beyond what is kept ahead.
    for (const std::uint64_t ask : {end + roomAhead / 8, end}) {
        if (::fallocate(log_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated_),
                        static_cast<off_t>(ask - allocated_)) == 0) {
            allocated_ = ask;
            return true;
        }
        // A file system that cannot allocate ahead writes as it always did.
        if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    }
    return false;
}

void RelayCommandLedger::rewrite(std::uint64_t serial) {
    std::string text(answersMarker);
    text += '\n';
    text += bootLine(boot_);
    std::size_t records = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : entries_) {
            // Ids of later writes go with their own write, which may still fail.
            if (entry.write > serial) continue;
            text += encodeRecord(id, entry.expiresAt, entry.answered, entry.keptUntil, entry.yields);
            ++records;
        }
    }
    AtomicFile::write(*file_, text);
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : entries_)
            if (entry.write <= serial) entry.onDisk = true;
    }
    // The file is whole from here; without a descriptor (a link put in its place meanwhile) the
    // next write is whole again.
    log_.reset(::open(file_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    needsRewrite_ = !log_;
    logLength_ = allocated_ = text.size();
    recordsInFile_ = records;
    if (log_) allocateTo(logLength_ + roomAhead);
    if (formerFile_) {
        std::error_code ignored;
        std::filesystem::remove(*formerFile_, ignored);
        formerFile_.reset();
    }
}

bool RelayCommandLedger::append(const std::vector<Record>& records) {
    if (records.empty()) return true;
    // Only ids whose commands or refusals wait are flushed: in the page cache the others (answers,
    // reads) outlive a kill, and the next flush takes them along. Lost with the machine, they cost
    // a second answer, never a second run.
    const bool flush = std::any_of(records.begin(), records.end(), [](const Record& record) { return record.flushed; });
    const bool runs = std::any_of(records.begin(), records.end(), [](const Record& record) { return record.runs; });
    std::string text;
    // An answer's record leaves the id's steady deadline as its accepting record set it.
    for (const auto& record : records)
        text += encodeRecord(record.id, record.expiresAt, record.answered,
                             record.answered ? std::nullopt : std::optional(record.keptUntil), record.yields);
    // The room ahead stays for refusals: a command runs only when there is room beyond it.
    const bool roomy = allocateTo(logLength_ + text.size() + roomAhead);
    // Cut back to the last whole record, so the log stays whole without room for a second copy.
    auto restore = [this] {
        if (::ftruncate(log_.get(), static_cast<off_t>(logLength_)) != 0) needsRewrite_ = true;
        allocated_ = logLength_;  // a truncation lets the blocks ahead go
    };
    if (const int err = writeWhole(log_.get(), text)) {
        restore();
        fail(err, "写 " + file_->string() + " 失败");
    }
    // The records' data and the file's new length; the file itself is durable since its rewrite.
    if (flush && ::fdatasync(log_.get()) != 0) {
        const int err = errno;
        // What reached the disk is unknown after a failed flush: the next write is whole.
        restore();
        needsRewrite_ = true;
        fail(err, "同步 " + file_->string() + " 失败");
    }
    logLength_ += text.size();
    allocated_ = std::max(allocated_, logLength_);
    recordsInFile_ += records.size();
    return roomy || !runs;
}

// ---- the records -----------------------------------------------------------------------------

std::string RelayCommandLedger::encodeRecord(const std::string& id, Clock::WallTime expiresAt, bool answered,
                                             std::optional<Clock::SteadyTime> keptUntil, bool yields) {
    // The plain line, as a daemon that knows no steady deadline reads it; the deadline in a line of
    // its own after it, which such a daemon skips.
    std::string start = "[";
    ProtocolJSON::writeString(start, id);
    start += ',';
    start += std::to_string(millisecondsOf(expiresAt));
    std::string out = start;
    if (answered) {
        out += ',';
        out += answeredTag;
    }
    out += "]\n";
    if (keptUntil) {
        out += start;
        out += ',';
        out += yields ? yieldsTag : keptTag;
        out += ',';
        out += std::to_string(steadyMillisecondsOf(*keptUntil));
        out += "]\n";
    }
    return out;
}

namespace {

struct DecodedRecord {
    std::string id;
    std::int64_t milliseconds = 0;
    std::optional<std::int64_t> steady;
    std::string tag;    // empty, "answered", "kept", "yields", the marker's "answers" or "boot"
    std::string value;  // the boot line's boot id
};

// After the id: the expiry, the steady deadline when there is one (a form of one release), then
// the tag and the boot line's value, or the kept line's steady deadline; each a number or a string.
using Field = std::variant<std::int64_t, std::string>;

std::optional<DecodedRecord> recordOf(std::string id, const std::vector<Field>& fields) {
    DecodedRecord out;
    out.id = std::move(id);
    std::size_t at = 0;
    auto number = [&]() -> const std::int64_t* {
        return at < fields.size() ? std::get_if<std::int64_t>(&fields[at]) : nullptr;
    };
    auto text = [&]() -> const std::string* { return at < fields.size() ? std::get_if<std::string>(&fields[at]) : nullptr; };
    if (!number()) return std::nullopt;
    out.milliseconds = *number();
    ++at;
    if (number()) out.steady = *number(), ++at;
    if (text()) out.tag = *text(), ++at;
    if (text()) out.value = *text(), ++at;
    if (out.tag == "kept" || out.tag == "yields") {
        if (out.steady || !number()) return std::nullopt;
        out.steady = *number(), ++at;
    }
    if (at != fields.size()) return std::nullopt;
    const bool known = out.tag.empty() || out.tag == "answered" || out.tag == "kept" || out.tag == "yields" ||
                       out.tag == "answers" || out.tag == "boot";
    if (!known || (out.tag == "boot") != !out.value.empty()) return std::nullopt;
    return out;
}

// A record as this ledger writes it. Ids and tags without escapes are read without a JSON parser
// (a full log is read at every start); anything else goes through one.
std::optional<DecodedRecord> decodeRecord(std::string_view line) {
    if (line.starts_with("[\"") && line.find('\\') == std::string_view::npos) {
        const std::size_t close = line.find('"', 2);
        if (close != std::string_view::npos && line.size() > close + 3 && line[close + 1] == ',' && line.back() == ']') {
            const std::string_view id = line.substr(2, close - 2);
            std::string_view rest = line.substr(close + 2, line.size() - close - 3);
            std::vector<Field> fields;
            while (true) {
                const std::size_t comma = rest.find(',');
                const std::string_view field = rest.substr(0, comma);
                if (field.size() >= 2 && field.front() == '"' && field.back() == '"') {
                    if (field.substr(1, field.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
                    fields.emplace_back(std::string(field.substr(1, field.size() - 2)));
                } else {
                    std::int64_t n = 0;
                    const char* last = field.data() + field.size();
                    if (auto [end, error] = std::from_chars(field.data(), last, n); error != std::errc() || end != last)
                        return std::nullopt;
                    fields.emplace_back(n);
                }
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
            return recordOf(std::string(id), fields);
        }
    }
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_array() || record.size() < 2 || !record[0].is_string()) return std::nullopt;
    std::vector<Field> fields;
    for (std::size_t i = 1; i < record.size(); ++i) {
        if (record[i].is_number_integer()) fields.emplace_back(record[i].get<std::int64_t>());
        else if (record[i].is_string()) fields.emplace_back(record[i].get<std::string>());
        else return std::nullopt;
    }
    return recordOf(record[0].get<std::string>(), fields);
}

}  // namespace

RelayCommandLedger::Decoded RelayCommandLedger::decodeLog(std::string_view text) {
    Decoded out;
    bool recordsAnswers = false;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find('\n', position);
        // A last line without its newline was cut off while it was written.
        if (end == std::string_view::npos) out.intact = false;
        const std::string_view line = text.substr(position,
                                                  end == std::string_view::npos ? std::string_view::npos : end - position);
        position = end == std::string_view::npos ? text.size() : end + 1;
        if (line == answersMarker) {
            recordsAnswers = true;
            continue;
        }
        auto record = decodeRecord(line);
        if (record && record->tag == "boot" && record->id.empty()) {
            out.boot = std::move(record->value);
            continue;
        }
        if (!record || record->tag == "answers" || record->tag == "boot") {
            out.intact = false;
            continue;
        }
        if (record->tag == "kept" || record->tag == "yields") {
            if (out.entries.count(record->id)) {
                out.keptUntil.insert_or_assign(record->id, Clock::SteadyTime(std::chrono::milliseconds(*record->steady)));
                if (record->tag == "yields") out.yields.insert(record->id);
                else out.yields.erase(record->id);
            }
            continue;
        }
        // Before the marker nothing tells whether a command was answered: taken as answered.
        if (record->tag == "answered" || !recordsAnswers) out.answered.insert(record->id);
        else out.answered.erase(record->id);  // accepted anew after it expired
        if (record->steady)
            out.keptUntil.insert_or_assign(record->id, Clock::SteadyTime(std::chrono::milliseconds(*record->steady)));
        else if (record->tag != "answered") out.keptUntil.erase(record->id);  // its kept line follows
        if (record->tag != "answered") out.yields.erase(record->id);
        out.entries.insert_or_assign(std::move(record->id), timeOf(record->milliseconds));
        ++out.records;
    }
    return out;
}

std::map<std::string, Clock::WallTime> RelayCommandLedger::decodeWholeFile(std::string_view text) {
    std::map<std::string, Clock::WallTime> out;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return out;
    for (const auto& [id, at] : json.items()) {
        if (!at.is_number_integer()) continue;
        out.emplace(id, timeOf(at.get<std::int64_t>()));
    }
    return out;
}

}  // namespace wendro
