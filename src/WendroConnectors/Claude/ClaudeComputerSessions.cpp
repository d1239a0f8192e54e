#include "WendroConnectors/Claude/ClaudeComputerSessions.hpp"

#include <utility>

namespace wendro {

ClaudeComputerSessions::DesktopScan ClaudeComputerSessions::scanDesktop(const std::vector<std::string>& roots,
                                                                        ClaudeDesktopSessionIndex::Cache cache) {
    auto index = ClaudeDesktopSessionIndex::scan(roots, cache);
    return DesktopScan{std::move(index), std::move(cache)};
}

void ClaudeComputerSessions::adoptDesktopScan(DesktopScan& scan) {
    if (!scan.index) return;
    desktopRecordCache_ = std::move(scan.cache);
    desktopArchived_ = scan.index->archived;
}

void ClaudeComputerSessions::noteLoaded(const std::string& sessionID, const DesktopScan& scan) {
    transcriptSeen_.insert(sessionID);
    if (scan.index)
        if (auto record = scan.index->recorded.find(sessionID); record != scan.index->recorded.end())
            desktopRecorded_[sessionID] = record->second;
}

ClaudeComputerSessions::Verdict ClaudeComputerSessions::check(const std::vector<std::string>& sessionIDs,
                                                              const std::set<std::string>& known,
                                                              const std::optional<std::set<std::string>>& present,
                                                              const std::set<std::string>& existing, DesktopScan& desktop,
                                                              const std::function<bool(const std::string&)>& isOwnTurn) {
    adoptDesktopScan(desktop);
    Verdict verdict;
    std::set<std::string> missing, desktopGone;
    for (const std::string& id : sessionIDs) {
        if (desktop.index)
            if (auto record = desktop.index->recorded.find(id); record != desktop.index->recorded.end())
                desktopRecorded_[id] = record->second;
        const bool seen = (present && present->contains(id)) || existing.contains(id);
        if (seen) transcriptSeen_.insert(id);
        if (isOwnTurn(id)) continue;
        if (desktopArchived_.contains(id)) {
            verdict.remove.push_back(id);
            continue;
        }
        if ((present || known.contains(id)) && !seen && transcriptSeen_.contains(id)) {
            if (transcriptMissing_.contains(id)) verdict.remove.push_back(id);
            else missing.insert(id);
            continue;
        }
        if (desktop.index) {
            auto recorded = desktopRecorded_.find(id);
            if (recorded != desktopRecorded_.end() && !desktop.index->recorded.contains(id) &&
                desktop.index->accounts.contains(recorded->second)) {
                if (desktopMissing_.contains(id)) verdict.hide.push_back(id);
                else desktopGone.insert(id);
            }
        }
    }
    if (present || !known.empty()) transcriptMissing_ = std::move(missing);
    if (desktop.index) desktopMissing_ = std::move(desktopGone);
    return verdict;
}

void ClaudeComputerSessions::forget(const std::string& sessionID) {
    transcriptSeen_.erase(sessionID);
    desktopRecorded_.erase(sessionID);
}

void ClaudeComputerSessions::keepOnly(const std::function<bool(const std::string&)>& known) {
    std::erase_if(transcriptSeen_, [&](const std::string& id) { return !known(id); });
    std::erase_if(desktopRecorded_, [&](const auto& entry) { return !known(entry.first); });
}

std::optional<Clock::SteadyTime> ClaudeComputerSessions::takePausedBeat() {
    // The paused loop may have ended before its handle was stored, so its handle can remain.
    if (!pausedBeat_ || (presenceSweep_ && !presenceSweep_->finished())) return std::nullopt;
    return std::exchange(pausedBeat_, std::nullopt);
}

void ClaudeComputerSessions::stop() {
    if (presenceSweep_) presenceSweep_->cancel();
    presenceSweep_.reset();
    pausedBeat_.reset();
    transcriptMissing_.clear();
    desktopMissing_.clear();
}

}  // namespace wendro
