#pragma once

// Polls one agent's local session store (Hermes' database, Pi's session files) at an
// interval and merges each snapshot into the task store for its source, keeping a one-line
// status text for its owner. While a store that lives in a known folder does not exist, the
// observer waits for that folder to change instead of polling, still at most one pass per
// interval.

#include "WendroProtocol/Snapshot.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Platform/FolderWatch.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"
#include "WendroConnectorKit/Runtime/Channel.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroConnectorKit/Runtime/JobGroup.hpp"
#include "WendroConnectorKit/Runtime/TaskHandle.hpp"
#include "WendroConnectorKit/TaskStore/BusyStorePatience.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

class TaskStore;

// A source says its session store does not exist, with a message for the user.
class SessionSourceUnavailable : public std::exception {
public:
    explicit SessionSourceUnavailable(std::string messageValue) : message(std::move(messageValue)) {}
    const char* what() const noexcept override { return message.c_str(); }
    bool operator==(const SessionSourceUnavailable& other) const { return message == other.message; }
    std::string message;
};

// A source says its store is being written and cannot be read just now (a database that its
// agent is still creating); like a database another connection holds (SQLiteError::isBusy), it
// passes, and the observer keeps what it read last.
class SessionSourceBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SessionSnapshot {
    std::vector<TaskRecord> tasks{};
    std::vector<Project> projects{};
};

// A reader of one agent's local session store. `snapshot` may block while it reads files or
// databases; it throws SessionSourceUnavailable when the store is missing, or another error.
class SessionSnapshotSource {
public:
    virtual ~SessionSnapshotSource() = default;
    virtual SessionSnapshot snapshot(const std::string& agentId) = 0;
    // The folder whose entries decide whether the store exists, or none. Called on the
    // observer's executor before every pass.
    virtual std::optional<std::string> storeFolder() const { return std::nullopt; }
};

// Lives on the task store's executor: every member below is called there.
//
// The observer of an agent's own history (makeReporting) reports differently: after every pass,
// failed ones included, it hands its whole status (text, the store's count of waiting tasks and
// the failures in a row) to its owner, and logs its failures under the area its agent names.
class SessionObserver : public std::enable_shared_from_this<SessionObserver> {
public:
    using Provider = std::function<std::shared_ptr<SessionSnapshotSource>()>;
    using Interval = std::function<asio::awaitable<double>()>;
    using StatusObserver = std::function<void(const std::string&)>;

    struct Status {
        std::string text;
        std::int64_t pendingCount = 0;  // visible tasks waiting for approval or input, all agents
        int consecutiveFailures = 0;
        bool operator==(const Status&) const = default;
    };
    using StatusReport = std::function<void(const Status&)>;

    static constexpr int failureThreshold = 3;
    static constexpr double defaultInterval = 3.0;
    // A store that stays busy this long is no longer a writer at work: its passes count as failures.
    static constexpr std::chrono::seconds busyPatience = BusyStorePatience::patience;

    // `name` is the agent's display name, which its status texts use.
    static std::shared_ptr<SessionObserver> make(TaskSource source, std::string name, std::shared_ptr<TaskStore> store,
                                                 Provider provider, Interval interval, StatusObserver statusObserver,
                                                 BlockingPool& pool, Clock& clock);
    // The observer of an agent's own history; `logArea` is the agent's own log area.
    static std::shared_ptr<SessionObserver> makeReporting(TaskSource source, std::string name, std::string logArea,
                                                          std::shared_ptr<TaskStore> store, Provider provider,
                                                          Interval interval, StatusReport statusReport, BlockingPool& pool,
                                                          Clock& clock);
    ~SessionObserver();

    void start();
    // Stops polling: returns once the loop has ended and a poll in progress has finished.
    asio::awaitable<void> stop();
    bool isRunning() const { return running_; }
    // Queues one poll behind every poll queued before it and waits until it has finished.
    asio::awaitable<void> refresh();
    // Something outside the folder decides the store may have changed (another home folder):
    // a loop waiting for the folder polls again once the interval since its last pass is over.
    void storeMayHaveChanged();
    const std::string& statusText() const { return status_.text; }
    const Status& status() const { return status_; }

private:
    SessionObserver(TaskSource source, std::string name, std::shared_ptr<TaskStore> store, Provider provider, Interval interval,
                    StatusObserver statusObserver, BlockingPool& pool, Clock& clock);
    // True when the source said its store does not exist.
    asio::awaitable<bool> poll();
    asio::awaitable<bool> refreshAndReport();
    void watchStoreFolder();
    void setStatus(std::string text);
    // A busy store within the patience: logged, not counted; the status and the store stay.
    bool waitsOutBusy(const BusyStorePatience::Failure& kind, const std::string& reason);
    void report();
    void handOver();
    static asio::awaitable<void> loop(std::weak_ptr<SessionObserver> weak, Clock* clock, std::shared_ptr<JobGroup> jobs);
    static asio::awaitable<void> refreshAndSignal(std::shared_ptr<SessionObserver> self, std::shared_ptr<Channel<bool>> done);
    static asio::awaitable<void> waitForChange(std::weak_ptr<SessionObserver> weak);

    TaskSource source_;
    const std::string name_;
    std::shared_ptr<TaskStore> store_;
    Provider provider_;
    Interval interval_;
    StatusObserver statusObserver_;
    StatusReport statusReport_;  // set: an agent's own history, reported after every pass
    std::string logArea_;        // with statusReport_
    BlockingPool& pool_;
    Clock& clock_;
    Status status_;
    TaskHandle loop_;
    // The loop and its polls since the last start; a start after a stop counts into a new group.
    std::shared_ptr<JobGroup> jobs_ = std::make_shared<JobGroup>();
    bool running_ = false;
    bool polling_ = false;
    std::deque<std::shared_ptr<Channel<bool>>> waiting_;
    // Changes of the store's folder and outside nudges; one is enough to wake the loop.
    std::shared_ptr<Channel<bool>> changes_ = std::make_shared<Channel<bool>>(1, ChannelOverflow::dropOldest);
    std::unique_ptr<FolderWatch> folderWatch_;
    bool folderWatched_ = false;  // the watch was in place before the last pass began
    bool storeMissing_ = true;    // the last pass found no store (so the first pass watches)
    BusyStorePatience busy_;
};

}  // namespace wendro
