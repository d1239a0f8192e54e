#include "WendroConnectorKit/TaskStore/TaskOwnership.hpp"

#include "WendroConnectorKit/TaskStore/TaskStoreSupport.hpp"

#include <random>

namespace wendro {

OwnerToken OwnerToken::random() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    return OwnerToken{gen(), gen()};
}

bool TaskOwnership::take(const std::string& taskId, std::optional<OwnerToken> token, bool keepExisting) {
    auto it = owners_.find(taskId);
    const bool owned = it != owners_.end();
    if (token && !(keepExisting && owned)) owners_[taskId] = LiveOwnership{token};
    else if (!owned) owners_[taskId] = LiveOwnership{std::nullopt};
    handoffDeadlines_.erase(taskId);
    return !owned;
}

bool TaskOwnership::release(const std::string& taskId, std::optional<OwnerToken> token, bool force, bool held,
                            Clock::WallTime now) {
    auto it = owners_.find(taskId);
    if (it == owners_.end()) return false;
    const bool allowed = force || !it->second.token || (token && *token == *it->second.token);
    if (!allowed) return false;
    owners_.erase(it);
    if (held) handoffDeadlines_[taskId] = now + handoffPeriod;
    return true;
}

bool TaskOwnership::keepsUnlisted(const std::string& taskId, Clock::WallTime now) {
    if (owners_.count(taskId)) return true;
    if (auto it = handoffDeadlines_.find(taskId); it != handoffDeadlines_.end()) {
        if (now < it->second) return true;
        handoffDeadlines_.erase(it);
    }
    return false;
}

void TaskOwnership::forgetWithPrefix(std::string_view prefix) {
    storing::eraseWithPrefix(owners_, prefix);
    storing::eraseWithPrefix(handoffDeadlines_, prefix);
}

}  // namespace wendro
