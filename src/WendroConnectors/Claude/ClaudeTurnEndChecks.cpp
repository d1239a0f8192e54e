#include "WendroConnectors/Claude/ClaudeTurnEndChecks.hpp"

#include <chrono>
#include <utility>

namespace wendro {

namespace {

// A turn end written this long before the turn began is an older turn's, not this one's.
constexpr std::chrono::seconds olderTurnSlack{2};

// The statuses a turn end read from the transcript settles.
bool inTurn(TaskStatus status) { return status == TaskStatus::running || status == TaskStatus::waitingApproval; }

}  // namespace

ClaudeTurnEndChecks::ClaudeTurnEndChecks(ClaudeSessionTable& table, Clock* clock, std::shared_ptr<BlockingPool> pool,
                                         double turnEndCheckInterval)
    : table_(table), clock_(clock), pool_(std::move(pool)), turnEndCheckInterval_(turnEndCheckInterval) {}

std::vector<ClaudeTurnEndChecks::RunningSession> ClaudeTurnEndChecks::runningComputerSessions() const {
    std::vector<RunningSession> running;
    for (const auto& [id, session] : table_.sessions())
        if (inTurn(session.status) && session.transcriptPath && !table_.isOwnTurn(id))
            running.push_back({id, *session.transcriptPath, session.turnStartedAt});
    return running;
}

void ClaudeTurnEndChecks::scheduleTurnEndCheck() {
    if (turnEndCheck_ || runningComputerSessions().empty()) return;
    std::shared_ptr<ClaudeTurnEndChecks> self(table_.keepAlive(), this);
    turnEndCheck_ = table_.spawnCounted("claude.turnEnds", turnEndLoop(self));
}

boost::asio::awaitable<void> ClaudeTurnEndChecks::turnEndLoop(std::shared_ptr<ClaudeTurnEndChecks> self) {
    const auto interval = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(self->turnEndCheckInterval_));
    bool more = true;
    while (more) {
        try {
            co_await self->clock_->sleepFor(interval);
        } catch (...) {
            break;
        }
        more = co_await self->checkTurnEnds();
    }
    if (!more) self->turnEndCheck_.reset();
}

boost::asio::awaitable<bool> ClaudeTurnEndChecks::checkTurnEnds() {
    const auto running = runningComputerSessions();
    if (running.empty()) co_return false;
    auto job = [running] {
        std::vector<std::optional<ClaudeSessionHistory::TurnEnding>> endings;
        for (const auto& session : running) endings.push_back(ClaudeSessionHistory::turnEnding(session.transcriptPath));
        return endings;
    };
    const auto endings = co_await pool_->run(std::move(job));
    bool changed = false;
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (!endings[i]) continue;
        ClaudeSession* session = table_.findSession(running[i].sessionID);
        if (!session || table_.isOwnTurn(running[i].sessionID)) continue;
        if (!inTurn(session->status)) continue;
        if (session->turnStartedAt != running[i].turnStartedAt) continue;
        if (running[i].turnStartedAt && endings[i]->at < *running[i].turnStartedAt - olderTurnSlack) continue;
        const ClaudeSession current = *session;
        table_.dropPendingHold(current);
        session->status = endings[i]->kind == ClaudeSessionHistory::TurnEnding::Kind::completed ? TaskStatus::completed
                                                                                                : TaskStatus::interrupted;
        session->failureDiagnosis.reset();
        session->pendingRequest.reset();
        session->updatedAt = table_.nowText();
        changed = true;
    }
    if (changed) co_await table_.schedulePublish(true);
    co_return true;
}

void ClaudeTurnEndChecks::cancel() {
    if (turnEndCheck_) turnEndCheck_->cancel();
    turnEndCheck_.reset();
}

}  // namespace wendro
