#include "WendroConnectorKit/TaskContextRegistry.hpp"

#include "WendroConnectorKit/RandomID.hpp"

namespace wendro {

TaskContextRegistry::Generator TaskContextRegistry::defaultGenerator() {
    return [] { return RandomID::make(32); };
}

TaskContextRegistry::TaskContextRegistry(Generator generate) : generate_(std::move(generate)) {}

std::string TaskContextRegistry::issueToken() {
    std::lock_guard lock(mutex_);
    return issueLocked();
}

std::string TaskContextRegistry::issueLocked() {
    std::string candidate = generate_();
    while (taskByToken_.contains(candidate)) candidate = generate_();
    taskByToken_.emplace(candidate, std::nullopt);
    order_.push_back(candidate);
    pruneLocked();
    return candidate;
}

std::string TaskContextRegistry::token(const std::string& taskId) {
    std::lock_guard lock(mutex_);
    if (auto it = tokenByTask_.find(taskId); it != tokenByTask_.end()) return it->second;
    std::string fresh = issueLocked();
    bindLocked(fresh, taskId);
    return fresh;
}

bool TaskContextRegistry::bind(const std::string& token, const std::string& taskId) {
    std::lock_guard lock(mutex_);
    return bindLocked(token, taskId);
}

bool TaskContextRegistry::bindLocked(const std::string& token, const std::string& taskId) {
    auto it = taskByToken_.find(token);
    if (it == taskByToken_.end() || taskId.empty()) return false;
    if (it->second && *it->second != taskId) {
        auto earlier = tokenByTask_.find(*it->second);
        if (earlier != tokenByTask_.end() && earlier->second == token) tokenByTask_.erase(earlier);
    }
    it->second = taskId;
    tokenByTask_[taskId] = token;
    return true;
}

std::optional<std::string> TaskContextRegistry::existingToken(const std::string& taskId) const {
    std::lock_guard lock(mutex_);
    if (auto it = tokenByTask_.find(taskId); it != tokenByTask_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> TaskContextRegistry::taskId(const std::string& token) const {
    std::lock_guard lock(mutex_);
    if (auto it = taskByToken_.find(token); it != taskByToken_.end()) return it->second;
    return std::nullopt;
}

std::size_t TaskContextRegistry::tokenCount() const {
    std::lock_guard lock(mutex_);
    return taskByToken_.size();
}

void TaskContextRegistry::pruneLocked() {
    while (order_.size() > maxTokens) {
        std::string oldest = std::move(order_.front());
        order_.pop_front();
        auto it = taskByToken_.find(oldest);
        if (it == taskByToken_.end()) continue;
        if (it->second) {
            auto reverse = tokenByTask_.find(*it->second);
            if (reverse != tokenByTask_.end() && reverse->second == oldest) tokenByTask_.erase(reverse);
        }
        taskByToken_.erase(it);
    }
}

}  // namespace wendro
