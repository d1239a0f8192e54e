#pragma once

// What the Claude connector's presence sweep knows of the sessions at the computer: whose
// transcripts were seen and which went missing, the desktop app's records and archive, and the
// sweep's own task. A session goes only when a second check still misses it. Touched only on the
// connector's strand; the scans run on the blocking pool.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectors/Claude/ClaudeDesktopSessionIndex.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendro {

class ClaudeComputerSessions {
public:
    struct DesktopScan {
        std::optional<ClaudeDesktopSessionIndex> index;  // none when the scan failed
        ClaudeDesktopSessionIndex::Cache cache;
    };
    // Off the connector's strand, from a copy of the cache.
    static DesktopScan scanDesktop(const std::vector<std::string>& roots, ClaudeDesktopSessionIndex::Cache cache);

    const ClaudeDesktopSessionIndex::Cache& desktopRecordCache() const { return desktopRecordCache_; }
    // A successful scan's cache and archive are kept; a failed one changes nothing.
    void adoptDesktopScan(DesktopScan& scan);
    bool isArchived(const std::string& sessionID) const { return desktopArchived_.contains(sessionID); }
    // A session the start-up scan loaded from its transcript.
    void noteLoaded(const std::string& sessionID, const DesktopScan& scan);

    struct Verdict {
        std::vector<std::string> remove;  // gone from the computer
        std::vector<std::string> hide;    // gone from the desktop app's records
    };
    // One presence check of the connector's sessions. `present`: the transcripts found (none when
    // the folder could not be listed); `existing`: the sessions in `known` (those with a
    // transcript path) whose file exists. Sessions of the phone's own turns are left alone.
    Verdict check(const std::vector<std::string>& sessionIDs, const std::set<std::string>& known,
                  const std::optional<std::set<std::string>>& present, const std::set<std::string>& existing,
                  DesktopScan& desktop, const std::function<bool(const std::string&)>& isOwnTurn);
    void forget(const std::string& sessionID);
    // Forgets what it knows of sessions the connector no longer has.
    void keepOnly(const std::function<bool(const std::string&)>& known);

    // --- the sweep's task ---
    bool hasPresenceSweep() const { return presenceSweep_.has_value(); }
    void setPresenceSweep(TaskHandle task) { presenceSweep_ = std::move(task); }
    // The sweep pauses with nothing to check; `beat` is when its next check was due.
    void pause(Clock::SteadyTime beat) { pausedBeat_ = beat; }
    // The paused sweep's beat, taken, when no sweep runs.
    std::optional<Clock::SteadyTime> takePausedBeat();
    // At the connector's end: the sweep cancelled and the pending misses forgotten.
    void stop();

private:
    std::optional<TaskHandle> presenceSweep_;
    std::optional<Clock::SteadyTime> pausedBeat_;
    std::set<std::string> transcriptSeen_;
    std::set<std::string> transcriptMissing_;
    std::map<std::string, std::string> desktopRecorded_;  // session id to its account folder
    std::set<std::string> desktopMissing_;
    std::set<std::string> desktopArchived_;
    ClaudeDesktopSessionIndex::Cache desktopRecordCache_;
};

}  // namespace wendro
