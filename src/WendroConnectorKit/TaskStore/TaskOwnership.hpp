#pragma once

// The tasks a connector drives live, each with the token of its owner, and until when a
// released task is kept from removal by a sync (the hand-off back to the source's list).
// Part of the task store: used on its executor only.

#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/TaskStore/OwnerToken.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wendro {

class TaskOwnership {
public:
    static constexpr std::chrono::seconds handoffPeriod{30};

    bool has(const std::string& taskId) const { return owners_.count(taskId) > 0; }
    // With `keepExisting`, an owner already recorded stays whatever the token. True when the task
    // had no owner before. Ends the task's hand-off.
    bool take(const std::string& taskId, std::optional<OwnerToken> token, bool keepExisting);
    // True when the owner went: `force`, no token recorded, or the same token. A task the store
    // holds (`held`) then stays through syncs for the hand-off period.
    bool release(const std::string& taskId, std::optional<OwnerToken> token, bool force, bool held, Clock::WallTime now);
    // Whether a sync that no longer lists the task keeps it: owned, or within its hand-off.
    // A hand-off found over ends.
    bool keepsUnlisted(const std::string& taskId, Clock::WallTime now);
    void endHandoff(const std::string& taskId) { handoffDeadlines_.erase(taskId); }
    void forget(const std::string& taskId) {
        owners_.erase(taskId);
        handoffDeadlines_.erase(taskId);
    }
    void forgetWithPrefix(std::string_view prefix);

private:
    struct LiveOwnership {
        std::optional<OwnerToken> token;
    };

    std::unordered_map<std::string, LiveOwnership> owners_;
    std::unordered_map<std::string, Clock::WallTime> handoffDeadlines_;
};

}  // namespace wendro
