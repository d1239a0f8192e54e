#pragma once

// The turn ends counted per task, and the tasks whose current turn this host started on a
// phone command. Part of the task store: used on its executor only.

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace wendro {

class TaskTurnEnds {
public:
    struct TurnEnds {
        int count = 0;
        bool notifyAllowed = false;
    };

    int count(const std::string& taskId) const {
        auto it = turnEnds_.find(taskId);
        return it == turnEnds_.end() ? 0 : it->second.count;
    }
    const TurnEnds* ends(const std::string& taskId) const {
        auto it = turnEnds_.find(taskId);
        return it == turnEnds_.end() ? nullptr : &it->second;
    }
    // True when the turn that ended was one this host started.
    bool noteEnd(const std::string& taskId, bool notifyAllowed) {
        auto& ends = turnEnds_[taskId];
        ++ends.count;
        ends.notifyAllowed = notifyAllowed;
        return wendroTurns_.erase(taskId) > 0;
    }
    void markWendroTurn(const std::string& taskId) { wendroTurns_.insert(taskId); }
    void clearWendroTurns() { wendroTurns_.clear(); }
    void forget(const std::string& taskId) {
        wendroTurns_.erase(taskId);
        turnEnds_.erase(taskId);
    }

private:
    std::unordered_set<std::string> wendroTurns_;
    std::unordered_map<std::string, TurnEnds> turnEnds_;
};

}  // namespace wendro
