#include "WendroConnectors/Claude/ClaudeTitleRefreshes.hpp"

#include "WendroConnectors/Claude/ClaudeText.hpp"

#include <chrono>
#include <utility>

namespace wendro {

ClaudeTitleRefreshes::ClaudeTitleRefreshes(ClaudeSessionTable& table, Clock* clock, std::shared_ptr<BlockingPool> pool,
                                           std::vector<double> titleRetryDelays)
    : table_(table), clock_(clock), pool_(std::move(pool)), titleRetryDelays_(std::move(titleRetryDelays)) {}

void ClaudeTitleRefreshes::scheduleTitleRefresh(const ClaudeHookEvent& event) {
    if (!event.transcriptPath || event.transcriptPath->empty()) return;
    const ClaudeSession* session = table_.findSession(event.sessionID);
    if (!session || titleRefreshes_.contains(event.sessionID)) return;
    std::vector<double> delays;
    const ClaudeTitleSource source = session->titleSource;
    if (source == ClaudeTitleSource::placeholder || source == ClaudeTitleSource::prompt) delays = titleRetryDelays_;
    else if (event.kind == ClaudeHookEvent::Kind::stop) delays = {0};
    if (delays.empty()) return;
    std::shared_ptr<ClaudeTitleRefreshes> self(table_.keepAlive(), this);
    titleRefreshes_.emplace(
        event.sessionID,
        table_.spawnCounted("claude.title", titleRefresh(self, delays, *event.transcriptPath, event.sessionID)));
}

boost::asio::awaitable<void> ClaudeTitleRefreshes::titleRefresh(std::shared_ptr<ClaudeTitleRefreshes> self,
                                                                std::vector<double> delays, std::string transcriptPath,
                                                                std::string sessionID) {
    for (double delay : delays) {
        if (delay > 0) {
            try {
                co_await self->clock_->sleepFor(
                    std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(delay)));
            } catch (...) {
                self->titleRefreshes_.erase(sessionID);
                co_return;
            }
        }
        auto job = [transcriptPath] { return ClaudeSessionHistory::tailTitle(transcriptPath); };
        auto title = co_await self->pool_->run(std::move(job));
        if (title) {
            co_await self->applyTitle(title->first, title->second, sessionID);
            self->titleRefreshes_.erase(sessionID);
            co_return;
        }
    }
    self->titleRefreshes_.erase(sessionID);
}

boost::asio::awaitable<void> ClaudeTitleRefreshes::applyTitle(std::string title, ClaudeTitleSource source,
                                                              std::string sessionID) {
    ClaudeSession* session = table_.findSession(sessionID);
    if (!session) co_return;
    const ClaudeTitleSource current = session->titleSource;
    if (source < current) co_return;
    // The name this host gave the session from its prompt, read back from claude's records.
    if (source == ClaudeTitleSource::named && current == ClaudeTitleSource::prompt &&
        ClaudeText::isHostSessionName(title, session->title))
        co_return;
    if (source == current &&
        (current == ClaudeTitleSource::placeholder || current == ClaudeTitleSource::prompt || title == session->title))
        co_return;
    session->title = std::move(title);
    session->titleSource = source;
    co_await table_.schedulePublish(true);
}

void ClaudeTitleRefreshes::cancelAll() {
    for (const auto& [id, task] : titleRefreshes_) task.cancel();
    titleRefreshes_.clear();
}

}  // namespace wendro
