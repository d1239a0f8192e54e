#include "WendroConnectorKit/TaskStore/SessionObserver.hpp"

#include "WendroProtocol/Event.hpp"
#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/UnicodeText.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"
#include "WendroConnectorKit/Platform/PlatformLogger.hpp"
#include "WendroConnectorKit/Platform/SQLiteDatabase.hpp"
#include "WendroConnectorKit/TaskStore/TaskStore.hpp"

#include <algorithm>
#include <map>

namespace wendro {

// --- observer ---------------------------------------------------------------------------

std::shared_ptr<SessionObserver> SessionObserver::make(TaskSource source, std::string name, std::shared_ptr<TaskStore> store,
                                                       Provider provider, Interval interval, StatusObserver statusObserver,
                                                       BlockingPool& pool, Clock& clock) {
    return std::shared_ptr<SessionObserver>(new SessionObserver(source, std::move(name), std::move(store), std::move(provider),
                                                                std::move(interval), std::move(statusObserver), pool, clock));
}

SessionObserver::SessionObserver(TaskSource source, std::string name, std::shared_ptr<TaskStore> store, Provider provider,
                                 Interval interval, StatusObserver statusObserver, BlockingPool& pool, Clock& clock)
    : source_(source), name_(std::move(name)), store_(std::move(store)), provider_(std::move(provider)),
      interval_(std::move(interval)), statusObserver_(std::move(statusObserver)), pool_(pool),
      clock_(clock), status_{.text = "尚未读取 " + name_} {}

std::shared_ptr<SessionObserver> SessionObserver::makeReporting(TaskSource source, std::string name, std::string logArea,
                                                                std::shared_ptr<TaskStore> store, Provider provider,
                                                                Interval interval, StatusReport statusReport,
                                                                BlockingPool& pool, Clock& clock) {
    auto observer = make(source, std::move(name), std::move(store), std::move(provider), std::move(interval), nullptr, pool,
                         clock);
    observer->statusReport_ = std::move(statusReport);
    observer->logArea_ = std::move(logArea);
    return observer;
}

SessionObserver::~SessionObserver() { loop_.cancel(); }

void SessionObserver::start() {
    if (running_) return;
    running_ = true;
    loop_ = spawnTask(store_->executor(), "sessionobserver.loop", jobs_->counted(loop(weak_from_this(), &clock_, jobs_)));
}

asio::awaitable<void> SessionObserver::stop() {
    loop_.cancel();
    loop_ = TaskHandle();
    running_ = false;
    const std::shared_ptr<JobGroup> stopped = std::exchange(jobs_, std::make_shared<JobGroup>());
    co_await stopped->allEnded();
}

asio::awaitable<void> SessionObserver::refreshAndSignal(std::shared_ptr<SessionObserver> self,
                                                        std::shared_ptr<Channel<bool>> done) {
    bool missing = false;
    try {
        missing = co_await self->refreshAndReport();
    } catch (...) {
    }
    done->send(missing);
}

asio::awaitable<void> SessionObserver::loop(std::weak_ptr<SessionObserver> weak, Clock* clock, std::shared_ptr<JobGroup> jobs) {
    for (;;) {
        double pause = 0;
        bool waitForFolder = false;
        {
            auto self = weak.lock();
            if (!self) co_return;
            // The watch is in place before the pass looks, so no change after the look is missed.
            self->watchStoreFolder();
            // The poll runs as its own task, so stopping the loop never cuts a poll short.
            auto done = std::make_shared<Channel<bool>>(1);
            spawnTask(self->store_->executor(), "sessionobserver.poll", jobs->counted(refreshAndSignal(self, done)));
            self->storeMissing_ = (co_await done->receive()).value_or(false);
            waitForFolder = self->storeMissing_ && self->folderWatched_;
            pause = self->interval_ ? co_await self->interval_() : defaultInterval;
        }
        const Clock::SteadyTime next = clock->steadyNow() +
                                       std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(pause));
        // Both waits hold the observer only weakly; cancellation ends the loop here.
        if (waitForFolder) co_await waitForChange(weak);
        co_await clock->sleepUntil(next);
    }
}

asio::awaitable<void> SessionObserver::waitForChange(std::weak_ptr<SessionObserver> weak) {
    std::shared_ptr<Channel<bool>> changes;
    if (auto self = weak.lock()) changes = self->changes_;
    if (changes) (void)co_await changes->receive();
}

void SessionObserver::watchStoreFolder() {
    folderWatched_ = false;
    std::shared_ptr<SessionSnapshotSource> source = provider_ ? provider_() : nullptr;
    const std::optional<std::string> folder = source ? source->storeFolder() : std::nullopt;
    // A store that was there is polled: its contents change without its folder's entries changing.
    if (!folder || !storeMissing_) {
        if (folderWatch_) folderWatch_->clear();
        return;
    }
    // What was signalled before this pass is answered by it.
    changes_ = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
    if (!folderWatch_) {
        std::weak_ptr<SessionObserver> weak = weak_from_this();
        folderWatch_ = FolderWatch::make(store_->executor(), [weak] {
            if (auto self = weak.lock()) self->changes_->send(true);
        });
    }
    folderWatched_ = folderWatch_ && folderWatch_->watch(*folder);
}

void SessionObserver::storeMayHaveChanged() { changes_->send(true); }

void SessionObserver::handOver() {
    if (waiting_.empty()) {
        polling_ = false;
        return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->send(true);
}

asio::awaitable<void> SessionObserver::refresh() { (void)co_await refreshAndReport(); }

asio::awaitable<bool> SessionObserver::refreshAndReport() {
    auto self = shared_from_this();
    if (polling_) {
        auto turn = std::make_shared<Channel<bool>>(1);
        waiting_.push_back(turn);
        try {
            co_await turn->receive();
        } catch (...) {
            auto it = std::find(waiting_.begin(), waiting_.end(), turn);
            if (it != waiting_.end()) waiting_.erase(it);
            else handOver();  // our turn had come: pass it on
            throw;
        }
    } else {
        polling_ = true;
    }
    bool missing = false;
    try {
        missing = co_await poll();
    } catch (...) {
        handOver();
        throw;
    }
    handOver();
    co_return missing;
}

void SessionObserver::setStatus(std::string text) {
    status_.text = std::move(text);
    report();
}

void SessionObserver::report() {
    if (statusReport_) {
        status_.pendingCount = static_cast<std::int64_t>(store_->waitingTaskCount());
        statusReport_(status_);
    } else if (statusObserver_) {
        statusObserver_(status_.text);
    }
}

bool SessionObserver::waitsOutBusy(const BusyStorePatience::Failure& kind, const std::string& reason) {
    if (!busy_.waitsOut(kind, clock_.steadyNow())) return false;
    const PlatformLogger& log = statusReport_ ? logger(logArea_) : logger(LogArea::sessionobserver);
    log.debug(logPublic(name_), " store busy, kept the last read: ", logPublic(reason));
    if (statusReport_) report();  // the text stays; the count is new
    return true;
}

asio::awaitable<bool> SessionObserver::poll() {
    const std::string& name = name_;
    const std::string agentId = store_->identity().agentId;
    std::shared_ptr<SessionSnapshotSource> source = provider_ ? provider_() : nullptr;
    std::exception_ptr failure;
    SessionSnapshot snapshot;
    try {
        if (!source) throw std::runtime_error("no session source");
        // Named first: g++ 12 mishandles a capturing lambda in the co_await's own expression.
        auto read = [source, agentId] { return source->snapshot(agentId); };
        auto reading = pool_.run(std::move(read));
        snapshot = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        store_->sync(source_, snapshot.tasks, snapshot.projects);
        busy_.succeeded();
        status_.consecutiveFailures = 0;
        setStatus(name + "：" + std::to_string(snapshot.tasks.size()) + " 个任务（7 天内）");
        co_return false;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const SessionSourceUnavailable& unavailable) {
        busy_.succeeded();
        status_.consecutiveFailures = 0;
        store_->restoreCutTurns(source_);
        setStatus(unavailable.message);
        co_return true;
    } catch (...) {
        const std::string description = describeException(failure);
        const BusyStorePatience::Failure kind = BusyStorePatience::kindOf(failure);
        if (waitsOutBusy(kind, description)) co_return false;
        const int failures = ++status_.consecutiveFailures;
        const LogValue<std::string> reason{description, kind.namesNoUserData ? LogPrivacy::Public : LogPrivacy::Auto};
        if (statusReport_)
            logger(logArea_).error(logPublic(rawValue(source_)), " poll failed (", logAuto(failures), "): ", reason);
        else logger(LogArea::sessionobserver).error(logPublic(name), " poll failed (", logPublic(failures), "): ", reason);
        if (failures >= failureThreshold) setStatus("读取 " + name + " 失败：" + description);
        else if (statusReport_) report();  // the text stays; the count is new
    }
    co_return false;
}

}  // namespace wendro
