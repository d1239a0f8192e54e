#include "WendroAgentCore/Relay/RelayCommandLedger.hpp"

#include "WendroConnectorKit/Platform/AtomicFile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace wendro {

namespace {

// A ledger at capacity holds ids of some hundred bytes each.
constexpr std::size_t maxFileSize = 16u << 20;

std::int64_t millisecondsOf(Clock::WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

RelayCommandLedger::RelayCommandLedger() = default;

RelayCommandLedger::RelayCommandLedger(std::filesystem::path file)
    : file_(std::move(file)), writer_(std::make_unique<BlockingPool>(1)) {
    if (auto text = AtomicFile::read(*file_, maxFileSize)) entries_ = decode(*text);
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
    std::map<std::string, Clock::WallTime> snapshot;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        snapshot = entries_;
        version = version_;
    }
    AtomicFile::write(*file_, encode(snapshot));
    savedVersion_ = version;
}

std::string RelayCommandLedger::encode(const std::map<std::string, Clock::WallTime>& entries) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [id, at] : entries) json[id] = millisecondsOf(at);
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::map<std::string, Clock::WallTime> RelayCommandLedger::decode(std::string_view text) {
    std::map<std::string, Clock::WallTime> out;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return out;
    for (const auto& [id, at] : json.items()) {
        if (!at.is_number_integer()) continue;
        out.emplace(id, Clock::WallTime(std::chrono::milliseconds(at.get<std::int64_t>())));
    }
    return out;
}

}  // namespace wendro
