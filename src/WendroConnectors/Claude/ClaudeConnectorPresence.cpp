// Background work for computer sessions: the start-up sweep and the presence checks.
#include "WendroConnectors/Claude/ClaudeConnector.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorRegistry.hpp"
#include "WendroConnectorKit/AgentContract/ConnectorStore.hpp"
#include "WendroConnectors/Claude/ClaudeFailure.hpp"

#include <sys/stat.h>

namespace wendro {

namespace {

constexpr int startupScanLimit = 200;
constexpr std::chrono::seconds startupMaxAge{604'800};
constexpr std::chrono::seconds idleAfter{86'400};

Clock::Duration seconds(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

asio::awaitable<void> ClaudeConnector::sweepComputerSessions() {
    auto self = shared_from_this();
    auto body = [](std::shared_ptr<ClaudeConnector> c) -> asio::awaitable<void> {
        const std::string projects = c->paths_.projectsDirectory();
        const auto roots = c->paths_.desktopSessionsDirectories;
        const Time now = c->clock_->now();
        auto cache = c->computer_.desktopRecordCache();
        auto job = [projects, roots, now, cache] {
            return std::pair{ClaudeSessionHistory::scan(projects, startupScanLimit, now, startupMaxAge),
                             ClaudeComputerSessions::scanDesktop(roots, cache)};
        };
        auto [entries, desktop] = co_await c->offActor(std::move(job));
        c->computer_.adoptDesktopScan(desktop);
        bool applied = false;
        for (const auto& entry : entries) {
            if (c->computer_.isArchived(entry.sessionID)) continue;
            c->applyHistoryEntry(entry, now);
            c->computer_.noteLoaded(entry.sessionID, desktop);
            applied = true;
        }
        if (applied) {
            c->trimSessions();
            co_await c->schedulePublish(false);
        }
        c->startPresenceSweep();
    };
    co_await onActor(body(self));
}

void ClaudeConnector::applyHistoryEntry(const ClaudeSessionHistory::Entry& entry, Time now) {
    std::optional<std::string> family;
    if (entry.model) {
        models_.recordModel(*entry.model, store_->connectors());
        if (auto match = ClaudeSessionHistory::modelFamily(*entry.model)) family = match->family;
    }
    auto found = sessions_.find(entry.sessionID);
    if (found == sessions_.end()) {
        Session session = makeSession(entry.sessionID, entry.projectPath, TaskOrigin::desktop);
        if (entry.title) {
            session.title = *entry.title;
            session.titleSource = entry.titleSource;
        }
        session.status = now - entry.updatedAt > idleAfter ? TaskStatus::idle : TaskStatus::completed;
        // A session whose last turn Claude Code ended on an API error (not logged in, say) failed.
        if (entry.apiError) {
            session.status = TaskStatus::failed;
            session.failureDiagnosis = classifyClaudeAPIError(*entry.apiError, entry.lastMessage);
        }
        session.lastMessage = entry.lastMessage;
        session.model = family;
        session.startedAt = formatTime(entry.startedAt);
        session.updatedAt = formatTime(entry.updatedAt);
        sessions_.insert_or_assign(entry.sessionID, std::move(session));
        return;
    }
    Session& session = found->second;
    const bool higher = entry.titleSource > session.titleSource;
    const bool sameAndFinal = entry.titleSource == session.titleSource &&
                              (entry.titleSource == TitleSource::generated || entry.titleSource == TitleSource::named);
    if (entry.title && (higher || sameAndFinal)) {
        session.title = *entry.title;
        session.titleSource = entry.titleSource;
    }
    if (!session.lastMessage) session.lastMessage = entry.lastMessage;
    if (!session.model) session.model = family;
    if (const std::string started = formatTime(entry.startedAt); started < session.startedAt) session.startedAt = started;
}

void ClaudeConnector::startPresenceSweep() {
    if (computer_.hasPresenceSweep()) return;
    computer_.setPresenceSweep(
        spawnTask(strand(), "claude.presence",
                  jobs_->counted(presenceLoop(weak_from_this(), clock_, presenceSweepInterval_, std::nullopt))));
}

void ClaudeConnector::resumePresenceSweep() {
    const std::optional<Clock::SteadyTime> beat = computer_.takePausedBeat();
    if (!beat) return;
    computer_.setPresenceSweep(spawnTask(
        strand(), "claude.presence", jobs_->counted(presenceLoop(weak_from_this(), clock_, presenceSweepInterval_, *beat))));
}

bool ClaudeConnector::presenceHasNothingToCheck() const {
    return sessions_.empty() && paths_.desktopSessionsDirectories.empty();
}

asio::awaitable<void> ClaudeConnector::presenceLoop(std::weak_ptr<ClaudeConnector> weak, Clock* clock, double interval,
                                                    std::optional<Clock::SteadyTime> beat) {
    const Clock::Duration period = seconds(interval);
    Clock::SteadyTime next = beat.value_or(clock->steadyNow() + period);
    if (period > Clock::Duration::zero())
        while (next < clock->steadyNow()) next += period;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self) break;
            if (self->presenceHasNothingToCheck()) {
                self->computer_.pause(next);
                break;
            }
        }
        try {
            co_await clock->sleepUntil(next);
        } catch (...) {
            break;
        }
        auto self = weak.lock();
        if (!self) break;
        co_await self->syncComputerSessions();
        next = clock->steadyNow() + period;
    }
}

asio::awaitable<void> ClaudeConnector::syncComputerSessions() {
    std::vector<std::pair<std::string, std::string>> candidates;
    std::set<std::string> known;
    for (const auto& [id, session] : sessions_)
        if (session.transcriptPath) {
            candidates.emplace_back(id, *session.transcriptPath);
            known.insert(id);
        }
    const std::string projects = paths_.projectsDirectory();
    const auto roots = paths_.desktopSessionsDirectories;
    auto job = [projects, roots, candidates, cache = computer_.desktopRecordCache()] {
        auto present = ClaudeDesktopSessionIndex::transcriptSessionIDs(projects);
        std::set<std::string> existing;
        for (const auto& [id, path] : candidates) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) existing.insert(id);
        }
        return std::tuple{std::move(present), std::move(existing), ClaudeComputerSessions::scanDesktop(roots, cache)};
    };
    auto [present, existing, desktop] = co_await offActor(std::move(job));
    // The sessions as they are now: the scan let other work run.
    std::vector<std::string> ids;
    for (const auto& [id, session] : sessions_) ids.push_back(id);
    auto ownTurn = [this](const std::string& id) { return turns_.isOwnTurn(id); };
    const auto [remove, hide] = computer_.check(ids, known, present, existing, desktop, ownTurn);
    auto store = store_;
    for (const std::string& id : remove) {
        turns_.dropQueued(id);
        if (auto found = sessions_.find(id); found != sessions_.end()) {
            const Session session = found->second;
            sessions_.erase(found);
            dropPendingHold(session);
        }
        computer_.forget(id);
        const std::string task = taskId(id);
        co_await store->forgetTask(task);
    }
    for (const std::string& id : hide) {
        const std::string task = taskId(id);
        co_await forgetTaskHere(task);
        co_await store->hideTask(task);
    }
    computer_.keepOnly([this](const std::string& id) { return sessions_.contains(id); });
    if (!remove.empty()) co_await schedulePublish(true);
}

}  // namespace wendro
