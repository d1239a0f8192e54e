#include "WendroConnectors/Claude/ClaudeDesktopSync.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Transport/LocalHookServer.hpp"
#include "WendroConnectors/Claude/ClaudeDesktopResume.hpp"

#include <algorithm>
#include <tuple>

namespace wendro {

namespace {

constexpr const char* ledgerFileName = "claude-desktop-sync.json";

const PlatformLogger& log() { return logger("claude-desktop-sync"); }

std::string iso(ClaudeDesktopSyncRecord::Time instant) { return ProtocolJSON::timestamp(instant); }

// The file: {"sessions":[...],"version":1}; the version is written, never checked.
struct LedgerFile {
    std::vector<ClaudeDesktopSyncRecord::Entry> sessions{};

    void toJSON(Encoder& e) const {
        e.field("sessions", sessions);
        e.field("version", std::int64_t{1});
    }
    static LedgerFile fromJSON(const Decoder& d) {
        LedgerFile file;
        d.required("sessions", file.sessions);
        return file;
    }
};

}  // namespace

void ClaudeDesktopSyncRecord::Entry::toJSON(Encoder& e) const {
    e.field("taskId", taskId);
    e.field("attempts", attempts);
    e.field("lastAttemptAt", lastAttemptAt);
    e.field("done", done);
}

ClaudeDesktopSyncRecord::Entry ClaudeDesktopSyncRecord::Entry::fromJSON(const Decoder& d) {
    Entry entry;
    d.required("taskId", entry.taskId);
    d.required("attempts", entry.attempts);
    d.required("lastAttemptAt", entry.lastAttemptAt);
    d.required("done", entry.done);
    return entry;
}

ClaudeDesktopSyncRecord::ClaudeDesktopSyncRecord(std::optional<std::filesystem::path> location) : url(std::move(location)) {
    if (url) load();
}

void ClaudeDesktopSyncRecord::load() {
    auto text = AtomicFile::read(*url);
    if (!text) return;
    LedgerFile file;
    try {
        file = ProtocolJSON::decode<LedgerFile>(*text);
    } catch (const std::exception& error) {
        log().error("claude-desktop-sync.json 解析失败，当作没交过：", logPublic(std::string(error.what())));
        loadFailed = true;
        return;
    }
    for (auto& entry : file.sessions) {
        if (entry.taskId.empty()) continue;
        entries[entry.taskId] = std::move(entry);  // a later duplicate wins
    }
}

bool ClaudeDesktopSyncRecord::shouldAttempt(const std::string& taskId, Time now) const {
    auto found = entries.find(taskId);
    if (found == entries.end()) return true;
    const Entry& entry = found->second;
    if (entry.done || entry.attempts >= maxAttempts) return false;
    return entry.lastAttemptAt <= iso(now - retryInterval);
}

bool ClaudeDesktopSyncRecord::hasAttempted(const std::string& taskId) const {
    auto found = entries.find(taskId);
    return found != entries.end() && found->second.attempts >= 1;
}

std::vector<std::string> ClaudeDesktopSyncRecord::pendingTaskIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : entries)
        if (!entry.done) ids.push_back(id);  // the map keeps them ascending
    return ids;
}

void ClaudeDesktopSyncRecord::recordAttempt(const std::string& taskId, Time now) {
    auto [it, inserted] = entries.try_emplace(taskId, Entry{.taskId = taskId});
    it->second.attempts += 1;
    it->second.lastAttemptAt = iso(now);
    save();
}

void ClaudeDesktopSyncRecord::markDone(const std::string& taskId, Time now) {
    auto [it, inserted] = entries.try_emplace(taskId, Entry{.taskId = taskId, .lastAttemptAt = iso(now)});
    it->second.done = true;
    save();
}

void ClaudeDesktopSyncRecord::save() {
    if (entries.size() > limit) {
        std::vector<const Entry*> order;
        order.reserve(entries.size());
        for (const auto& [id, entry] : entries) order.push_back(&entry);
        std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
            return std::tie(a->lastAttemptAt, a->taskId) < std::tie(b->lastAttemptAt, b->taskId);
        });
        std::vector<std::string> dropped;
        for (std::size_t i = 0; i < entries.size() - limit; ++i) dropped.push_back(order[i]->taskId);
        for (const auto& id : dropped) entries.erase(id);
    }
    if (!url) return;
    LedgerFile file;
    for (const auto& [id, entry] : entries) file.sessions.push_back(entry);  // ascending by id
    try {
        AtomicFile::write(*url, ProtocolJSON::encode(file));
    } catch (const std::exception& error) {
        log().error("写 claude-desktop-sync.json 失败：", logPublic(std::string(error.what())));
    }
}

namespace ClaudeDesktopSync {

std::vector<TaskRecord> candidates(const std::vector<TaskRecord>& tasks, const ClaudeDesktopSyncRecord& ledger, Time since,
                                   Time now) {
    const Time earliest = now - lookBack;
    const std::string start = iso(since > earliest ? since : earliest);
    std::vector<TaskRecord> chosen;
    for (const TaskRecord& task : tasks) {
        if (task.source != TaskSource::claude) continue;
        if (task.startedAt < start) continue;
        if (!ledger.shouldAttempt(task.id, now)) continue;
        if (!isSettled(task.status)) continue;
        if (!ClaudeDesktopResume::resumeURL(task)) continue;
        chosen.push_back(task);
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const TaskRecord& a, const TaskRecord& b) {
        return std::tie(a.startedAt, a.id) < std::tie(b.startedAt, b.id);
    });
    return chosen;
}

std::vector<TaskRecord> untriedTasks(const std::vector<TaskRecord>& tasks, const ClaudeDesktopSyncRecord& ledger) {
    std::vector<TaskRecord> untried;
    for (const TaskRecord& task : tasks) {
        if (untried.size() == firstAttemptBatch) break;
        if (!ledger.hasAttempted(task.id)) untried.push_back(task);
    }
    return untried;
}

bool isSettled(TaskStatus status) {
    switch (status) {
    case TaskStatus::completed:
    case TaskStatus::interrupted:
    case TaskStatus::idle: return true;
    case TaskStatus::running:
    case TaskStatus::waitingApproval:
    case TaskStatus::waitingInput:
    case TaskStatus::failed: return false;
    }
    return false;
}

bool shouldRun(bool enabled, bool forced, bool busy, double secondsSinceLastPass) {
    if (!enabled) return false;
    return forced || (!busy && secondsSinceLastPass >= passInterval);
}

std::filesystem::path defaultLedgerURL() { return LocalHookServer::defaultSupportDirectory() / ledgerFileName; }

}  // namespace ClaudeDesktopSync

}  // namespace wendro
