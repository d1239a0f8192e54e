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
}

RelayCommandLedger::~RelayCommandLedger() = default;

bool RelayCommandLedger::remember(const std::string& id, Clock::WallTime expiresAt, Clock::WallTime now) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(id); found != entries_.end() && found->second >= now) return false;
    entries_.insert_or_assign(id, expiresAt);
    ++version_;
    if (++sincePrune_ >= 64 || entries_.size() > capacity) pruneLocked(now);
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

void RelayCommandLedger::pruneLocked(Clock::WallTime now) {
    sincePrune_ = 0;
    std::erase_if(entries_, [&](const auto& entry) { return entry.second < now; });
    if (entries_.size() <= capacity) return;
    std::vector<Clock::WallTime> expiries;
    expiries.reserve(entries_.size());
    for (const auto& [id, at] : entries_) expiries.push_back(at);
    auto cut = expiries.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity);
    std::nth_element(expiries.begin(), cut, expiries.end());
    const Clock::WallTime keepFrom = *cut;
    std::erase_if(entries_, [&](const auto& entry) { return entry.second < keepFrom; });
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
