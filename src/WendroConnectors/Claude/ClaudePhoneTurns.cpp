#include "WendroConnectors/Claude/ClaudePhoneTurns.hpp"

#include "WendroConnectors/Claude/ClaudeProcess.hpp"

namespace wendro {

ClaudePhoneTurns::ClaudePhoneTurns() = default;
ClaudePhoneTurns::~ClaudePhoneTurns() = default;

void ClaudePhoneTurns::own(const std::string& sessionID, std::shared_ptr<ClaudeProcess> process) {
    ownProcesses_[sessionID] = std::move(process);
}

std::shared_ptr<ClaudeProcess> ClaudePhoneTurns::runningProcess(const std::string& sessionID) const {
    auto found = ownProcesses_.find(sessionID);
    if (found == ownProcesses_.end() || !found->second->running()) return nullptr;
    return found->second;
}

void ClaudePhoneTurns::release(const std::string& sessionID, const std::shared_ptr<ClaudeProcess>& process) {
    if (auto found = ownProcesses_.find(sessionID); found != ownProcesses_.end() && found->second == process)
        ownProcesses_.erase(found);
}

void ClaudePhoneTurns::releaseEnded(const std::string& sessionID) {
    if (auto found = ownProcesses_.find(sessionID); found != ownProcesses_.end() && !found->second->running())
        ownProcesses_.erase(found);
}

std::optional<ClaudeQueuedTurn> ClaudePhoneTurns::nextQueued(const std::string& sessionID) {
    auto queue = queued_.find(sessionID);
    if (queue == queued_.end()) return std::nullopt;
    std::optional<ClaudeQueuedTurn> next;
    if (!queue->second.empty()) {
        next = std::move(queue->second.front());
        queue->second.pop_front();
    }
    if (queue->second.empty()) queued_.erase(queue);
    return next;
}

void ClaudePhoneTurns::moveQueued(const std::string& from, const std::string& to) {
    auto rest = queued_.find(from);
    if (rest == queued_.end()) return;
    auto& target = queued_[to];
    for (auto& turn : rest->second) target.push_back(std::move(turn));
    queued_.erase(from);
}

void ClaudePhoneTurns::endAll() {
    queued_.clear();
    for (const auto& [id, process] : ownProcesses_) process->terminate();
    ownProcesses_.clear();
    // Their launches then fail as a claude that ended before saying who it is.
    for (const auto& process : unnamed_) process->terminate();
    superseded_.clear();
}

}  // namespace wendro
