#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace wendro {

namespace {

std::int64_t millisecondsOf(Clock::WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

Clock::WallTime timeOf(std::int64_t milliseconds) { return Clock::WallTime(std::chrono::milliseconds(milliseconds)); }

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

}  // namespace

RelayCommandLedger::RelayCommandLedger() = default;

RelayCommandLedger::RelayCommandLedger(std::filesystem::path file, std::optional<std::filesystem::path> formerFile)
    : file_(std::move(file)), formerFile_(std::move(formerFile)), writer_(std::make_unique<BlockingPool>(1)) {
    bool whole = false;
    if (auto text = AtomicFile::read(*file_)) {
        auto decoded = decodeLog(*text);
        entries_ = std::move(decoded.entries);
        recordsInFile_ = decoded.records;
        whole = decoded.intact;
    }
    if (formerFile_) {
        if (auto text = AtomicFile::read(*formerFile_)) {
            for (const auto& [id, at] : decodeWholeFile(*text))
                if (auto [entry, inserted] = entries_.emplace(id, at); !inserted) entry->second = std::max(entry->second, at);
            whole = false;  // the next write puts them in the log and removes the former file
        } else {
            formerFile_.reset();
        }
    }
    needsRewrite_ = !whole;
    indexLocked();
    while (entries_.size() > capacity) eraseLocked(entries_.find(std::string(byExpiry_.begin()->second)));
}

RelayCommandLedger::~RelayCommandLedger() = default;

bool RelayCommandLedger::remember(const std::string& id, Clock::WallTime expiresAt, Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(id); found != entries_.end()) {
        if (found->second >= now) return false;
        eraseLocked(found);
    }
    auto [entry, inserted] = entries_.emplace(id, expiresAt);
    byExpiry_.emplace(expiresAt, std::string_view(entry->first));
    if (file_) unwritten_.emplace_back(id, expiresAt);
    ++version_;
    pruneLocked(now);
    return true;
}

bool RelayCommandLedger::contains(const std::string& id, Clock::WallTime now) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    return found != entries_.end() && found->second >= now;
}

std::map<std::string, Clock::WallTime> RelayCommandLedger::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

void RelayCommandLedger::indexLocked() {
    byExpiry_.clear();
    for (const auto& [id, at] : entries_) byExpiry_.emplace(at, std::string_view(id));
}

void RelayCommandLedger::eraseLocked(std::map<std::string, Clock::WallTime>::iterator entry) {
    auto [from, to] = byExpiry_.equal_range(entry->second);
    for (auto it = from; it != to; ++it) {
        if (it->second.data() == entry->first.data()) {
            byExpiry_.erase(it);
            break;
        }
    }
    entries_.erase(entry);
}

void RelayCommandLedger::pruneLocked(Clock::WallTime now) {
    while (!byExpiry_.empty() && (byExpiry_.begin()->first < now || entries_.size() > capacity)) {
        auto soonest = byExpiry_.begin();
        entries_.erase(entries_.find(std::string(soonest->second)));
        byExpiry_.erase(soonest);
    }
}

asio::awaitable<void> RelayCommandLedger::save() {
    if (!file_) co_return;
    std::uint64_t target = 0;
    {
        std::lock_guard lock(mutex_);
        target = version_;
    }
    auto job = [this, target] { writeUpTo(target); };
    co_await writer_->run(std::move(job));
}

void RelayCommandLedger::writeUpTo(std::uint64_t target) {
    std::lock_guard write(writeMutex_);
    if (savedVersion_ >= target) return;
    std::vector<std::pair<std::string, Clock::WallTime>> records;
    std::uint64_t version = 0;
    std::size_t live = 0;
    {
        std::lock_guard lock(mutex_);
        records.swap(unwritten_);
        version = version_;
        live = entries_.size();
    }
    try {
        // Records of expired or pruned ids only cost reading time: the log is rewritten once
        // they outnumber the ids that count.
        if (needsRewrite_ || !log_ || recordsInFile_ + records.size() > 2 * live + minimumSlack)
            rewrite();
        else
            append(records);
    } catch (...) {
        // Part of a record may be in the file now: the next write starts the log afresh.
        needsRewrite_ = true;
        throw;
    }
    savedVersion_ = version;
}

void RelayCommandLedger::rewrite() {
    std::map<std::string, Clock::WallTime> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = entries_;
    }
    std::string text;
    for (const auto& [id, at] : snapshot) text += encodeRecord(id, at);
    log_.reset();
    AtomicFile::write(*file_, text);
    recordsInFile_ = snapshot.size();
    // Without a descriptor (a link put in its place meanwhile) the next write is whole again.
    log_.reset(::open(file_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    needsRewrite_ = !log_;
    if (formerFile_) {
        std::error_code ignored;
        std::filesystem::remove(*formerFile_, ignored);
        formerFile_.reset();
    }
}

void RelayCommandLedger::append(const std::vector<std::pair<std::string, Clock::WallTime>>& records) {
    if (records.empty()) return;
    std::string text;
    for (const auto& [id, at] : records) text += encodeRecord(id, at);
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(log_.get(), text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "写 " + file_->string() + " 失败");
        }
        off += static_cast<std::size_t>(n);
    }
    // The records' data and the file's new length; the file itself is durable since its rewrite.
    if (::fdatasync(log_.get()) != 0) fail(errno, "同步 " + file_->string() + " 失败");
    recordsInFile_ += records.size();
}

std::string RelayCommandLedger::encodeRecord(const std::string& id, Clock::WallTime expiresAt) {
    std::string out = "[";
    ProtocolJSON::writeString(out, id);
    out += ',';
    out += std::to_string(millisecondsOf(expiresAt));
    out += "]\n";
    return out;
}

namespace {

// A record as this ledger writes it: ["<id>",<milliseconds>]. Ids without escapes are read without
// a JSON parser (a full log is read at every start); anything else goes through one.
std::optional<std::pair<std::string, std::int64_t>> decodeRecord(std::string_view line) {
    if (line.starts_with("[\"")) {
        const std::size_t close = line.find('"', 2);
        const std::string_view id = line.substr(2, close == std::string_view::npos ? 0 : close - 2);
        if (close != std::string_view::npos && id.find('\\') == std::string_view::npos && line.size() > close + 3 &&
            line[close + 1] == ',' && line.back() == ']') {
            std::int64_t milliseconds = 0;
            const char* first = line.data() + close + 2;
            const char* last = line.data() + line.size() - 1;
            if (auto [end, error] = std::from_chars(first, last, milliseconds); error == std::errc() && end == last)
                return std::pair{std::string(id), milliseconds};
            return std::nullopt;
        }
    }
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_array() || record.size() != 2 || !record[0].is_string() || !record[1].is_number_integer())
        return std::nullopt;
    return std::pair{record[0].get<std::string>(), record[1].get<std::int64_t>()};
}

}  // namespace

RelayCommandLedger::Decoded RelayCommandLedger::decodeLog(std::string_view text) {
    Decoded out;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t end = text.find('\n', position);
        // A last line without its newline was cut off while it was written.
        if (end == std::string_view::npos) out.intact = false;
        const std::string_view line = text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position);
        position = end == std::string_view::npos ? text.size() : end + 1;
        auto record = decodeRecord(line);
        if (!record) {
            out.intact = false;
            continue;
        }
        out.entries.insert_or_assign(std::move(record->first), timeOf(record->second));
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
