#include "WendroConnectorKit/AgentEnvironment/TaskContextRegistry.hpp"

#include "WendroConnectorKit/Platform/RandomID.hpp"
#include "WendroConnectorKit/Runtime/Timeout.hpp"

#include <chrono>
#include <cmath>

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
    completeWaitersLocked(token, taskId);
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
        completeWaitersLocked(oldest, std::nullopt);
    }
}

void TaskContextRegistry::completeWaitersLocked(const std::string& token, const std::optional<std::string>& taskId) {
    std::map<std::uint64_t, std::shared_ptr<Box>> boxes;
    {
        std::lock_guard guard(waiters_->mutex);
        auto found = waiters_->byToken.find(token);
        if (found == waiters_->byToken.end()) return;
        boxes = std::move(found->second);
        waiters_->byToken.erase(found);
    }
    for (auto& [id, box] : boxes) box->send(taskId);
}

asio::awaitable<std::optional<std::string>> TaskContextRegistry::waitForTask(std::string token, double timeout, Clock& clock) {
    std::shared_ptr<Box> box;
    std::uint64_t id = 0;
    std::shared_ptr<Waiters> waiters;
    {
        std::lock_guard lock(mutex_);
        auto it = taskByToken_.find(token);
        if (it == taskByToken_.end()) co_return std::nullopt;
        if (it->second) co_return it->second;
        if (!(timeout > 0)) co_return std::nullopt;
        waiters = waiters_;
        std::lock_guard guard(waiters->mutex);
        id = ++waiters->nextId;
        box = std::make_shared<Box>(1);
        waiters->byToken[token][id] = box;
    }
    const double seconds = std::isfinite(timeout) ? timeout : 3600.0 * 24 * 365;
    const auto limit = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
    std::optional<std::string> result;
    try {
        auto received = co_await withTimeout(box->receive(), limit, clock);
        if (received && *received) result = std::move(**received);
    } catch (...) {
        result.reset();  // the caller was cancelled
    }
    {
        std::lock_guard guard(waiters->mutex);
        auto found = waiters->byToken.find(token);
        if (found != waiters->byToken.end()) {
            found->second.erase(id);
            if (found->second.empty()) waiters->byToken.erase(found);
        }
    }
    co_return result;
}

}  // namespace wendro
