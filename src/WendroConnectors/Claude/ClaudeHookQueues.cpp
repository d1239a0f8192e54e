#include "WendroConnectors/Claude/ClaudeHookQueues.hpp"

namespace wendro {

boost::asio::awaitable<std::shared_ptr<ClaudeHookQueues::Queue>> ClaudeHookQueues::enter(std::string sessionID) {
    auto& slot = hookQueues_[sessionID];
    if (!slot) slot = std::make_shared<Queue>();
    const std::shared_ptr<Queue> queue = slot;
    ++queue->users;
    co_await queue->gate.acquire();
    co_return queue;
}

void ClaudeHookQueues::leave(const std::string& sessionID, const std::shared_ptr<Queue>& queue) {
    queue->gate.release();
    if (--queue->users == 0) {
        if (auto it = hookQueues_.find(sessionID); it != hookQueues_.end() && it->second == queue) hookQueues_.erase(it);
    }
}

}  // namespace wendro
